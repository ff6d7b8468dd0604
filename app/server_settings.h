#pragma once
// The server settings that "启动所有服务" reads, with the form defaults of the
// settings tab, and the arguments they turn into. Qt-free: the window (or the
// headless mode) supplies a reader that returns the stored text of a control.
#include <cstdint>
#include <functional>

#include "platform/text.h"

namespace velmora {

// Control names (GBK), which are also the keys of section "编辑框" of the
// settings file.
struct SettingKeys {
    static const Text& packetLimit();
    static const Text& port();
    static const Text& listenAddress();
    static const Text& listenTotal();
    static const Text& listenThreads();
    static const Text& workerThreads();
    static const Text& connectionLimit();
    static const Text& serverNumber();
    static const Text& timeout();
    static const Text& defenceValue();
    static const Text& checkInterval();
};

// Texts as the settings tab holds them (GBK).
struct ServerSettingTexts {
    Text packetLimit;
    Text port;
    Text listenAddress;
    Text listenTotal;
    Text listenThreads;
    Text workerThreads;
    Text connectionLimit;
    Text serverNumber;
    Text timeout;
    Text defenceValue;
    Text checkInterval;
    // Selected item of "组合框_服务器配置_服务器编码": 0 "GB2312" (the form's
    // choice), 1 "通用编码", -1 none. The combo box is never stored.
    int encodingItem = 0;
};

// The form defaults; the port has none.
ServerSettingTexts defaultSettingTexts();

// Reads every edit box through `read` (key -> stored text); a box whose
// stored text is empty keeps its form default, as the window restores them.
ServerSettingTexts readSettingTexts(const std::function<Text(const Text& key)>& read);

// The integers and flags passed to SetOptions and Start.
struct ServerArguments {
    Text listenAddress;
    int32_t port = 0;
    int32_t listenTotal = 0;
    int32_t listenThreads = 0;
    int32_t workerThreads = 0;
    int32_t connectionLimit = 0;
    int32_t serverNumber = 0;
    int32_t timeout = 0;
    int32_t defenceValue = 0;
    int32_t checkInterval = 0;
    int32_t packetLimitBytes = 0;
    int32_t gbCharset = 0;
};

// Converts the texts with the text-to-integer rule. The packet limit is in
// KiB; a value below 1 counts as 1024 KiB.
ServerArguments toServerArguments(const ServerSettingTexts& texts);

}  // namespace velmora
