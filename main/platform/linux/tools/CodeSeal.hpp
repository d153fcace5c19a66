#pragma once

#include <string>

namespace ovra::platform {

// The seal of an application bundle: Contents/_CodeSignature/CodeResources, an XML property list whose
// "files" dictionary maps every other file of the bundle (relative path) to its SHA-256.

// Writes the seal of `bundle`. Throws when the bundle holds a link or a special file.
void sealBundle(const std::string& bundle);

// Empty when the seal lists exactly the bundle's files with their digests; otherwise the first problem.
std::string sealProblem(const std::string& bundle);

}  // namespace ovra::platform
