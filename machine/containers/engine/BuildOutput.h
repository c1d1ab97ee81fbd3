#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

// BuildKit's plain progress turned into the classic builder's output: "Step n/m : …" headers as the
// build reaches the Dockerfile's instructions, the commands' own output lines and ERROR lines.
class BuildOutput {
public:
    // `write` sends one client line ({"stream": line + "\n"}); false when the client is gone.
    BuildOutput(std::vector<std::string> instructions, bool quiet, std::function<bool(const std::string&)> write);

    // The instructions of the Dockerfile in a build context archive ("Dockerfile" when none is
    // named); empty when it can't be read.
    static std::vector<std::string> dockerfileInstructions(const std::filesystem::path& contextTar, const std::string& dockerfile);
    // The instructions of a Dockerfile's text: continuation lines joined, comments and here-document
    // bodies left out.
    static std::vector<std::string> instructionsOf(const std::string& text);

    // One line of BuildKit's output; false once the client is gone.
    bool handleLine(const std::string& line);
    std::vector<std::string> translate(const std::string& progressLine);
    // The headers up to the next instruction of `keyword`, or all still due without one.
    std::vector<std::string> steps(const std::optional<std::string>& keyword);

    const std::string& lastLine() const { return m_lastLine; }
    const std::vector<std::string>& heldLines() const { return m_held; }

private:
    std::vector<std::string> m_instructions;
    size_t m_nextStep = 0;
    bool m_quiet;
    std::string m_lastLine;
    std::vector<std::string> m_held;
    bool m_clientGone = false;
    std::function<bool(const std::string&)> m_write;
};

}  // namespace brisel::containers
