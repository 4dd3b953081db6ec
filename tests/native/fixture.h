// The registry a test program starts from: the keys named by the sections of
// a .reg text, under one tree of HKEY_CURRENT_USER, and nothing else there.
// Values are set by the programs themselves, the same way on both platforms.
#pragma once

#include <string>

namespace vdztest {

// On Linux the text becomes the portable registry's file: the path in
// VUREDEDOVUZUZIV_REGISTRY, or defaultFile (then set there). On Windows the
// tree below HKEY_CURRENT_USER is deleted and each section's key created.
// False with a reason when that fails.
bool prepareRegistry(const char* regText, const char* tree, const char* defaultFile,
                     std::string* error);

void setEnvironmentVariable(const char* name, const char* value);

}  // namespace vdztest
