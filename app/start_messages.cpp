/*
 * Builds the GBK texts shown when the server does not start. Fixed wording is written in UTF-8 and
 * converted with utf8ToGbk, while the caller's GBK pieces (port text, proxy entry) are appended
 * after conversion so they are never converted twice.
 */
#include "app/start_messages.h"

#include <cstring>

#include "platform/text_codec.h"

namespace velmora {

Text portOutOfRangeMessage(const Text& portText) {
    return utf8ToGbk("服务端口号必须在 1 到 65535 之间,现在是 ") + portText;
}

Text trustedProxyMessage(const Text& entry) {
    return utf8ToGbk("服务未启动:信任代理 ") + entry +
           utf8ToGbk(" 不是 IPv4 或 IPv6 地址(写作 地址 或 地址/位数,例如 127.0.0.1 或 10.0.0.0/8,"
                     "多个之间用空格或逗号分开)");
}

Text startFailureMessage(const ListenProbe& probe, const std::string& address, int port) {
    const std::string p = std::to_string(port);
    const std::string where = address + ":" + p;
    std::string why;
    switch (probe.problem) {
        case ListenProbe::Problem::InUse:
            why = "端口 " + p + " 已被占用(" + where + "),请换一个端口,或先关闭占用它的程序";
            break;
        case ListenProbe::Problem::NoPermission:
            why = "没有权限监听 " + where + ",1024 以下的端口需要管理员权限,请换一个 1024 以上的端口";
            break;
        case ListenProbe::Problem::NotAvailable:
            why = "地址 " + address + " 不是本机的地址,请检查监听IP";
            break;
        case ListenProbe::Problem::BadAddress:
            why = "监听IP " + address + " 不是有效的 IPv4 地址";
            break;
        case ListenProbe::Problem::BadPort:
            why = "端口 " + p + " 不是有效的端口";
            break;
        case ListenProbe::Problem::Other:
            why = "无法监听 " + where + "(" + std::strerror(probe.error) + ")";
            break;
        case ListenProbe::Problem::None:
            why = where + " 可以监听,请检查设置页的线程数、连接限额等数值";
            break;
    }
    return utf8ToGbk("服务启动失败:" + why);
}

}  // namespace velmora
