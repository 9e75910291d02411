// The serve run: banner, listener, wait for the interrupt, statistics report.
#pragma once

namespace cmd {

// The action of the serve command. Ends the process with exit code 0 after the statistics
// report, without running exit handlers under the server threads.
void serve();

}  // namespace cmd
