#pragma once
// Where a user's private runtime files (sockets, locks, small state) and large scratch data live.
// Both are found from the user id alone, never from environment variables: processes started by
// agents, scripts or service managers may get only a few of them.
#include <sys/types.h>

#include <filesystem>

namespace brisel {

// "/run/user/<uid>/brisel" when "/run/user/<uid>" exists and belongs to the user, else
// "/tmp/brisel-<uid>". Created with mode 0700 when missing; its owner and mode are checked on every
// call, and FoundationError refuses a folder that another user made, that others can enter or that is
// a symbolic link.
std::filesystem::path privateFolder();

// "<home>/.cache/brisel" with the home folder from the password database: on disk, for big temporary
// data that does not belong on the small RAM disk under /run/user. Same checks as privateFolder().
std::filesystem::path scratchFolder();

// The same questions for a given user and given roots (tests use folders of their own).
struct PrivateFolderPlaces {
    uid_t user;
    std::filesystem::path runUser = "/run/user";
    std::filesystem::path temporary = "/tmp";
};
std::filesystem::path privateFolder(const PrivateFolderPlaces& places);
std::filesystem::path scratchFolder(uid_t user, const std::filesystem::path& home);

// Makes sure `path` is a folder that only `user` can use: created with mode 0700 when missing (its
// parent must exist), otherwise it must belong to `user`, grant nothing to group or others and not be
// a symbolic link. FoundationError says which of these failed.
void preparePrivateDirectory(const std::filesystem::path& path, uid_t user);
void preparePrivateDirectory(const std::filesystem::path& path);

}
