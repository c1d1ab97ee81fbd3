#include "app/containers/EngineEnds.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace brisel {

void EngineEnds::reset() {
    m_stopping = false;
    m_ends.clear();
    m_failuresInARow = 0;
}

EngineEnds::Decision EngineEnds::ended(std::optional<int> exitCode, double now) {
    if (m_stopping) return {Decision::Kind::silent, 0};
    if (exitCode == 75) return {Decision::Kind::restart, 0};  // the engine asks to be started again
    if (exitCode == 0) return {Decision::Kind::stopped, 0};
    if (now - m_started > 120) m_failuresInARow = 0;
    ++m_failuresInARow;
    while (!m_ends.empty() && now - m_ends.front() >= 120) m_ends.pop_front();
    m_ends.push_back(now);
    if (m_ends.size() > 2) return {Decision::Kind::failing, 0};
    static constexpr double delays[] = {1, 5, 30};
    return {Decision::Kind::restart, delays[std::min<int64_t>(m_failuresInARow, 3) - 1]};
}

std::string EngineEnds::reason(std::optional<int> exitCode, std::optional<int> signal) {
    if (exitCode) return "exit " + std::to_string(*exitCode);
    if (signal) return "signal " + std::to_string(*signal);
    return "a Brisel before started it";
}

std::optional<uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name is in parentheses and may hold spaces: the fields follow its last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3, starttime field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) return std::stoull(field);
    return std::nullopt;
}

}  // namespace brisel
