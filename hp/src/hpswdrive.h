// The WHERE delivery driver: evaluates the handle's WHERE contexts on worker threads and sends the
// qualifying rows.
#pragma once

// Driver thread entry (argument: the open table). Leaves its status in the handle's delivery status word.
void *DriveEval(void *handle);
