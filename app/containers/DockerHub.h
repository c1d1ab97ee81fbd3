#pragma once
// Docker Hub's names for repositories: the namespace and name of a repository path, and of an image
// reference that names Docker Hub.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisel::DockerHub {

using Repository = std::pair<std::string, std::string>;  // namespace, name

// "nginx" → library/nginx, "bitnami/redis" → bitnami/redis; anything else (empty parts, three
// parts) → nothing.
std::optional<Repository> splitRepository(std::string_view text);
// The repository of a reference with its tag and digest dropped; nothing for another registry.
std::optional<Repository> repositoryOf(std::string_view reference);

}  // namespace brisel::DockerHub
