// The name server's main routine: start-up, the listen socket, and the loop that accepts connections (each
// served on its own thread) and watches the registered supervisors' connections for refreshes and ends.
#pragma once

// Runs the name server with the program's arguments (program name first). Returns only at a start-up
// failure, with the process's exit status; the loop itself ends the process.
int nsrvmain(int argc, char **argv);
