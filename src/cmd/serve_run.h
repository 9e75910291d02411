// The serve run: banner, listener, wait for the interrupt, statistics report.
#pragma once

namespace cmd {

// The action of the serve command. Returns after the statistics report.
void serve();

}  // namespace cmd
