/*
 * Turns the stored texts of the server settings tab into the numeric arguments for starting the
 * server. Each setting is read by key through a caller-supplied reader and keeps its form default
 * when the stored text is empty. The texts are then converted with textToInt, and the packet limit
 * is scaled from KiB to bytes.
 */
#include "app/server_settings.h"

#include <climits>

#include "app/text_to_int.h"
#include "platform/text_codec.h"

namespace velmora {

// Each expansion defines a SettingKeys accessor whose GBK key is converted from its UTF-8 literal
// on first use and then kept.
#define VELMORA_KEY(fn, literal)                          \
    const Text& SettingKeys::fn() {                       \
        static const Text value = utf8ToGbk(literal);     \
        return value;                                     \
    }

VELMORA_KEY(packetLimit, "编辑框_服务器配置_单包最大限制")
VELMORA_KEY(port, "编辑框_服务器配置_工作端口")
VELMORA_KEY(listenAddress, "编辑框_服务器配置_监听IP")
VELMORA_KEY(listenTotal, "编辑框_服务器配置_监听总数")
VELMORA_KEY(listenThreads, "编辑框_服务器配置_监听线程数")
VELMORA_KEY(workerThreads, "编辑框_服务器配置_工作线程数")
VELMORA_KEY(connectionLimit, "编辑框_服务器配置_连接限额")
VELMORA_KEY(serverNumber, "编辑框_服务器配置_服务器编号")
VELMORA_KEY(timeout, "编辑框_服务器配置_超时时间")
VELMORA_KEY(defenceValue, "编辑框_服务器配置_防御数值")
VELMORA_KEY(checkInterval, "编辑框_服务器配置_参效验间隔")

#undef VELMORA_KEY

ServerSettingTexts defaultSettingTexts() {
    // The port gets no default, so when nothing is stored for it, it stays empty after
    // readSettingTexts.
    ServerSettingTexts t;
    t.packetLimit = "1200";
    t.listenAddress = "0.0.0.0";
    t.listenTotal = "10";
    t.listenThreads = "100";
    t.workerThreads = "10";
    t.connectionLimit = "1000";
    t.serverNumber = "1";
    t.timeout = "5";
    t.defenceValue = "1";
    t.checkInterval = "10";
    t.encodingItem = 0;
    return t;
}

// encodingItem is not read from storage and keeps its default of 0.
ServerSettingTexts readSettingTexts(const std::function<Text(const Text& key)>& read) {
    ServerSettingTexts t = defaultSettingTexts();
    auto take = [&read](const Text& key, Text* field) {
        Text stored = read(key);
        if (!stored.empty()) *field = std::move(stored);
    };
    take(SettingKeys::packetLimit(), &t.packetLimit);
    take(SettingKeys::port(), &t.port);
    take(SettingKeys::listenAddress(), &t.listenAddress);
    take(SettingKeys::listenTotal(), &t.listenTotal);
    take(SettingKeys::listenThreads(), &t.listenThreads);
    take(SettingKeys::workerThreads(), &t.workerThreads);
    take(SettingKeys::connectionLimit(), &t.connectionLimit);
    take(SettingKeys::serverNumber(), &t.serverNumber);
    take(SettingKeys::timeout(), &t.timeout);
    take(SettingKeys::defenceValue(), &t.defenceValue);
    take(SettingKeys::checkInterval(), &t.checkInterval);
    return t;
}

ServerArguments toServerArguments(const ServerSettingTexts& t) {
    ServerArguments a;
    // A limit below 1 becomes 1024 KiB. The default 1200 KiB gives 1228800 bytes. From 2097152 KiB
    // upward (above INT32_MAX / 1024 = 2097151), the result is INT32_MAX.
    int32_t packetKiB = textToInt(t.packetLimit);
    if (packetKiB < 1) packetKiB = 1024;
    // Beyond 2 GiB the byte count would not fit; such a limit means "any".
    a.packetLimitBytes = packetKiB > INT32_MAX / 1024 ? INT32_MAX : packetKiB * 1024;
    a.listenAddress = t.listenAddress;
    a.port = textToInt(t.port);
    a.listenTotal = textToInt(t.listenTotal);
    a.listenThreads = textToInt(t.listenThreads);
    a.workerThreads = textToInt(t.workerThreads);
    a.connectionLimit = textToInt(t.connectionLimit);
    a.serverNumber = textToInt(t.serverNumber);
    a.timeout = textToInt(t.timeout);
    a.defenceValue = textToInt(t.defenceValue);
    a.checkInterval = textToInt(t.checkInterval);
    // Only item 1 sets the flag; item 0 and -1 (none selected) both give 0.
    a.gbCharset = t.encodingItem == 1 ? 1 : 0;
    return a;
}

}  // namespace velmora
