#pragma once
#include "foundation/JSONRecord.h"

#include <stdexcept>
#include <string>

namespace brisel {

// A record that could not be read from JSON: what kind of fault, at which key path ("account.name",
// "sharedFolders[2].id"), and a sentence. The model's records are read with JSONRecord and fail with
// its failure.
using DecodingError = JSONRecord::Failure;

// The library's catch-all error: "Brisel can't go on: <clause>."
class BriselError : public std::runtime_error {
public:
    explicit BriselError(const std::string& clause);
    ~BriselError() override;
};

}  // namespace brisel
