// Replacing a loaded module's imports, to watch what a DLL asks of the system
// (which keys it opens and closes) without changing the DLL.
#pragma once

namespace vdztest {

// Points module's import of function from dll (names as in its import table,
// dll compared without regard to case) at replacement; *original gets what it
// pointed at. False when the module imports no such function.
bool replaceImport(void* module, const char* dll, const char* function, void* replacement,
                   void** original);

}  // namespace vdztest
