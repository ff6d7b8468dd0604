#pragma once
// What the window tells the publisher when "启动所有服务" does not start the
// server: a port setting outside the TCP range, or a listening socket that
// cannot be opened (with the reason a trial bind finds). Texts in GBK, in
// the window's own words; each is shown in a message box and written to the
// log.
#include <cstdint>
#include <string>

#include "app/listen_diagnosis.h"
#include "platform/text.h"

namespace velmora {

// "服务端口号必须在 1 到 65535 之间,现在是 99999" (the typed text, as read).
Text portOutOfRangeMessage(const Text& portText);

// "服务启动失败:端口 8080 已被占用 ..." and so on, for a probe of
// address:port (UTF-8 address).
Text startFailureMessage(const ListenProbe& probe, const std::string& address, int port);

// "信任代理 abc 不是 IPv4 或 IPv6 地址 ...": an entry of "编辑框_服务器配置_信任代理"
// that is no ADDRESS[/BITS] (GBK entry, as typed).
Text trustedProxyMessage(const Text& entry);

}  // namespace velmora
