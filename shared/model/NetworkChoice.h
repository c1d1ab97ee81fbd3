#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

enum class NetworkMode { shared, bridged, hostOnly };
inline constexpr NetworkMode allNetworkModes[] = {NetworkMode::shared, NetworkMode::bridged, NetworkMode::hostOnly};
std::string_view networkModeText(NetworkMode mode);
std::optional<NetworkMode> networkModeFromText(std::string_view text);
std::string networkModeLabel(NetworkMode mode);

struct NetworkChoice {
    NetworkMode mode = NetworkMode::shared;
    std::optional<std::string> bridgedInterface;  // bridged: the host interface; none: the main one

    friend bool operator==(const NetworkChoice&, const NetworkChoice&) = default;

    // The app-wide default choice ("BriselNetwork" in the main app's settings), shared when missing
    // or unreadable.
    static NetworkChoice savedDefault();
    static void saveDefault(const NetworkChoice& choice);

    // Compact JSON as the settings store keeps it.
    std::string compactJSON() const;
    // The forgiving reading of a choice: nullopt when the text is not a JSON object or its
    // interface is of the wrong type.
    static std::optional<NetworkChoice> fromJSONText(std::string_view text);
};

// The app-wide default of the local network ("BriselLocalNetwork"), true unless stored as false.
bool savedDefaultLocalNetwork();

}  // namespace brisel
