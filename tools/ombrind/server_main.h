// The stand-in server's whole life: options, both services, the stop.
// A program may set up the process (say, the pool's engine) before it
// calls this; it returns the exit status.
#pragma once

namespace ombrind {

int server_main(int argc, char** argv);

}  // namespace ombrind
