// The fixed web addresses of the window: the maker's site (footer link), its support site (the
// bug-report form) and the Twitch site named in the URL placeholder and the token help.
#pragma once

namespace zazava {

inline constexpr const char* kSiteDomain = "orvela.example";
inline constexpr const char* kSiteUrl = "https://orvela.example";
inline constexpr const char* kSupportUrl = "https://support.orvela.example";
inline constexpr const char* kBugReportPath =
    "/marketplace/formcreator/front/formdisplay.php?id=13";

inline constexpr const char* kTwitchDomain = "twitch.tv";
inline constexpr const char* kTwitchSite = "https://www.twitch.tv";

}  // namespace zazava
