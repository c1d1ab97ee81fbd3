#pragma once
#include <stdexcept>
#include <string>

namespace brisel {

// A record that could not be read from JSON: what kind of fault, at which key path ("account.name",
// "sharedFolders[2].id"), and a sentence.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { missingKey, typeMismatch, corruptedData };
    DecodingError(Kind kind, std::string path, const std::string& sentence);
    ~DecodingError() override;
    Kind kind() const { return m_kind; }
    const std::string& path() const { return m_path; }

private:
    Kind m_kind;
    std::string m_path;
};

// The library's catch-all error: "Brisel can't go on: <clause>."
class BriselError : public std::runtime_error {
public:
    explicit BriselError(const std::string& clause);
    ~BriselError() override;
};

}  // namespace brisel
