#pragma once
// A stand-in for `systemctl --user` where no user service manager runs (containers, CI without
// systemd): it keeps the enabled state in a file beside itself, logs every call, and refuses or fails
// as the test's marker files say.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace launchagents::testing {

class FakeSystemctl {
public:
    explicit FakeSystemctl(const std::filesystem::path& folder) : m_folder(folder) {
        std::filesystem::create_directories(folder);
        std::ofstream(program()) << R"(#!/bin/sh
here=$(dirname "$0")
shift  # --user
echo "$*" >> "$here/calls"
case "$1" in
  daemon-reload) exit 0 ;;
  enable) if [ -f "$here/refuse" ]; then cat "$here/refuse" >&2; exit 1; fi; touch "$here/enabled" ;;
  disable) rm -f "$here/enabled" ;;
  is-enabled) if [ -f "$here/enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  restart) if [ -f "$here/restart-fails" ]; then exit 5; fi ;;
esac
exit 0
)";
        std::filesystem::permissions(program(), std::filesystem::perms(0755));
    }
    std::string program() const { return (m_folder / "systemctl").string(); }
    std::vector<std::string> calls() const {
        std::ifstream in(m_folder / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() const { std::filesystem::remove(m_folder / "calls"); }
    void refuse(const std::string& words) const { std::ofstream(m_folder / "refuse") << words; }
    void failRestarts() const { std::ofstream(m_folder / "restart-fails"); }
    void setEnabled(bool enabled) const {
        if (enabled) std::ofstream(m_folder / "enabled");
        else std::filesystem::remove(m_folder / "enabled");
    }

private:
    std::filesystem::path m_folder;
};

}  // namespace launchagents::testing
