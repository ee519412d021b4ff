// Pull of a model file stored as an image layer in a container registry.
#pragma once

#include <string>

// Local path of the model file of "<repository>[:tag]", downloaded into the
// common cache folder. Throws on every failure, after logging it.
std::string common_docker_resolve_model(const std::string& reference);
std::string common_docker_get_token(const std::string& repository);
// "sha256:" and 64 hex digits, returned in lower case; throws std::runtime_error.
std::string common_oci_validate_digest(const std::string& digest);
