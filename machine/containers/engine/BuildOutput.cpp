#include "machine/containers/engine/BuildOutput.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace brisel::containers {

namespace {

std::string trimmed(const std::string& text, const char* characters = " \t") {
    size_t start = text.find_first_not_of(characters);
    if (start == std::string::npos) return {};
    size_t end = text.find_last_not_of(characters);
    return text.substr(start, end - start + 1);
}

// A Dockerfile is small; a context entry larger than this isn't read as one.
constexpr size_t dockerfileLimit = 16u << 20;

std::optional<std::string> entryText(const std::filesystem::path& archivePath, const std::string& name) {
    struct archive* reader = archive_read_new();
    archive_read_support_filter_all(reader);
    archive_read_support_format_tar(reader);
    std::optional<std::string> text;
    if (archive_read_open_filename(reader, archivePath.c_str(), 65536) == ARCHIVE_OK) {
        struct archive_entry* entry;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            const char* path = archive_entry_pathname(entry);
            if (!path || name != path || archive_entry_filetype(entry) != AE_IFREG) continue;
            if (archive_entry_size(entry) > int64_t(dockerfileLimit)) break;
            std::string content;
            char buffer[65536];
            la_ssize_t got;
            while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) content.append(buffer, size_t(got));
            if (got == 0) text = std::move(content);
            break;
        }
    }
    archive_read_free(reader);
    return text;
}

}  // namespace

BuildOutput::BuildOutput(std::vector<std::string> instructions, bool quiet, std::function<bool(const std::string&)> write)
    : m_instructions(std::move(instructions)), m_quiet(quiet), m_write(std::move(write)) {}

std::vector<std::string> BuildOutput::dockerfileInstructions(const std::filesystem::path& contextTar, const std::string& dockerfile) {
    std::string name = dockerfile.empty() ? "Dockerfile" : dockerfile;
    auto text = entryText(contextTar, name);
    if (!text || text->empty()) text = entryText(contextTar, "./" + name);
    if (!text || text->empty()) return {};
    return instructionsOf(*text);
}

std::vector<std::string> BuildOutput::instructionsOf(const std::string& text) {
    static const std::regex hereDocument(R"(<<-?["']?([A-Za-z0-9_]+)["']?)");
    std::vector<std::string> instructions;
    std::string pending, terminator;
    bool continuing = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (!terminator.empty()) {
            if (line == terminator) terminator.clear();
            continue;
        }
        if (!continuing && (line.empty() || line.starts_with("#"))) continue;
        if (line.ends_with("\\")) {
            pending += trimmed(line.substr(0, line.size() - 1)) + " ";
            continuing = true;
            continue;
        }
        std::string instruction = trimmed(pending + line);
        pending.clear();
        continuing = false;
        std::smatch match;
        if (std::regex_search(instruction, match, hereDocument)) terminator = trimmed(match.str(0), "<-\"'");
        if (!instruction.empty()) instructions.push_back(instruction);
    }
    return instructions;
}

std::vector<std::string> BuildOutput::steps(const std::optional<std::string>& keyword) {
    size_t through = m_instructions.size();
    if (keyword) {
        auto found = std::find_if(m_instructions.begin() + long(std::min(m_nextStep, m_instructions.size())), m_instructions.end(),
                                  [&](const std::string& instruction) {
                                      std::string first = instruction.substr(0, instruction.find(' '));
                                      std::transform(first.begin(), first.end(), first.begin(),
                                                     [](unsigned char c) { return char(std::toupper(c)); });
                                      return first == *keyword;
                                  });
        if (found == m_instructions.end()) return {};
        through = size_t(found - m_instructions.begin()) + 1;
    }
    std::vector<std::string> lines;
    for (size_t index = m_nextStep; index < through; ++index)
        lines.push_back("Step " + std::to_string(index + 1) + "/" + std::to_string(m_instructions.size()) + " : " + m_instructions[index]);
    m_nextStep = std::max(m_nextStep, through);
    return lines;
}

std::vector<std::string> BuildOutput::translate(const std::string& line) {
    static const std::regex counter(R"((^|\s)\d+/\d+$)");
    if (!line.starts_with("#")) return {};
    size_t space = line.find(' ');
    if (space == std::string::npos) return {};
    std::string rest = line.substr(space + 1);
    if (rest.starts_with("[")) {
        size_t close = rest.find(']');
        if (close != std::string::npos && std::regex_search(rest.substr(1, close - 1), counter)) {
            std::string after = trimmed(rest.substr(close + 1));
            std::string keyword = after.substr(0, after.find(' '));
            std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](unsigned char c) { return char(std::toupper(c)); });
            return steps(keyword);
        }
    }
    if (size_t gap = rest.find(' '); gap != std::string::npos && gap > 0) {
        std::string stamp = rest.substr(0, gap);
        bool number = std::count(stamp.begin(), stamp.end(), '.') <= 1 &&
                      std::all_of(stamp.begin(), stamp.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }) &&
                      stamp != ".";
        if (number) return {rest.substr(gap + 1)};
    }
    if (rest.starts_with("ERROR")) return {rest};
    return {};
}

bool BuildOutput::handleLine(const std::string& line) {
    if (!trimmed(line).empty()) m_lastLine = line;
    auto lines = translate(line);
    if (m_quiet) {
        for (auto& text : lines)
            if (m_held.size() < 10000) m_held.push_back(std::move(text));
        return true;
    }
    for (const auto& text : lines) {
        if (m_clientGone) break;
        if (!m_write(text)) m_clientGone = true;
    }
    return !m_clientGone;
}

}  // namespace brisel::containers
