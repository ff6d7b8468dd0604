#pragma once
// Values the update service needs that no setting provides. They sit together
// so that a publisher who rebrands the server changes them in one place.

namespace velmora {

// Every GET target that is not an update query is redirected here.
inline constexpr const char* defaultSiteUrl = "https://www.example.com/";

// The server name put in every "Server: " line; the settings tab's own name
// box is kept for show only.
inline constexpr const char* serverNameHeader = "iis/7.0";

}  // namespace velmora
