#pragma once
// Values the update service needs that no setting provides. They sit together
// so that a publisher who rebrands the server changes them in one place.

namespace velmora {

// Every GET target that is not an update query is redirected here.
inline constexpr const char* defaultSiteUrl = "https://www.example.com/";

// The server name put in every "Server: " line; the settings tab's own name
// box is kept for show only.
inline constexpr const char* serverNameHeader = "iis/7.0";

// The what-is-my-IP page "生成API" reads the machine's public address from.
// It must name, in `<iframe src="..." rel="nofollow"`, a second page that
// states the address as `您的IP是：[address]` (GBK); any other page leaves
// the address at 127.0.0.1. A publisher points this at such a page.
inline constexpr const char* whatIsMyIpPageUrl = "http://ip.example.com/";

// The page that the support picture ("图片框1") opens.
inline constexpr const char* supportLinkUrl = "https://www.example.com/support";

// Window captions (UTF-8): the form's, shown until the window is set up, and
// the application title that replaces it.
inline constexpr const char* formCaption = "Velmora_自动鞥更新服务器V1.0";
inline constexpr const char* applicationTitle = "Velmora_自动更新服务器";

}  // namespace velmora
