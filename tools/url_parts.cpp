/*
 * Splits a request URL into host, port and path. hostOf does the parsing. portOf reads the digits
 * after the last ':' of the host that hostOf returns with the port kept. objectOf finds that host
 * again in the original URL to know where the path begins.
 */
#include "tools/url_parts.h"

#include <climits>

#include "tools/text_between.h"

namespace velmora {

namespace {

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool isHttpsUrl(std::string_view url) {
    return findIgnoringCase(url.substr(0, 5), "https") == 0;
}

Text hostOf(std::string_view url, bool registrableOnly, bool keepPort) {
    std::string u = asciiLower(url);
    // A trailing '/' makes sure the search below finds an end for the host.
    if (u.empty() || u.back() != '/') u.push_back('/');
    std::size_t begin;
    if (u.starts_with("https://")) {
        begin = 8;
    } else if (std::size_t at = u.find("http://"); at != std::string::npos) {
        begin = at + 7;
    } else {
        u = "http://" + u;
        begin = 7;
    }
    std::size_t end = u.find('/', begin);
    Text host = u.substr(begin, end - begin);
    if (registrableOnly) {
        std::size_t last = host.rfind('.');
        if (last != Text::npos && last > 0) {
            std::size_t previous = host.rfind('.', last - 1);
            if (previous != Text::npos) host.erase(0, previous + 1);
        }
    }
    if (!keepPort) {
        std::size_t colon = host.find(':');
        if (colon != Text::npos) host.erase(colon);
    }
    return host;
}

int portOf(std::string_view url) {
    Text host = hostOf(url, false, true);
    std::size_t colon = host.rfind(':');
    if (colon == Text::npos) return isHttpsUrl(url) ? 443 : 80;
    // Leading digits, as a text-to-integer reading takes them; 0 when none.
    long long port = 0;
    for (std::size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i) {
        port = port * 10 + (host[i] - '0');
        // Too many digits for an int give 0 instead of a wrapped value.
        if (port > INT_MAX) return 0;
    }
    return static_cast<int>(port);
}

Text objectOf(std::string_view url) {
    Text host = hostOf(url);
    std::size_t from = host.empty() ? std::string_view::npos : findIgnoringCase(url, host);
    if (from == std::string_view::npos) {
        // The host always comes from the URL; without one the object starts
        // after the scheme.
        std::size_t scheme = url.find("://");
        from = scheme == std::string_view::npos ? 0 : scheme + 3;
    }
    std::size_t slash = url.find('/', from);
    if (slash == std::string_view::npos) return "/";
    return Text(url.substr(slash));
}

}  // namespace velmora
