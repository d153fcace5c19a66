#pragma once

namespace ovra {

// The resident application: builds the application object and the delegate and runs the event loop until
// the delegate lets the application terminate.
int windowMode(int& argc, char** argv);

}  // namespace ovra
