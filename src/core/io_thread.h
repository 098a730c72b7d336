// Which threads serve io: the server runtime marks its worker threads, so that the database can
// count the statements an io thread runs (blocking work belongs on the blocking pool, and an io
// thread that waits on SQLite holds up every connection it serves). The mark is the thread's role,
// set once when the thread starts; it carries no state of a node.
#pragma once

namespace sivo {

// Marks the calling thread as an io thread for the rest of its life.
void mark_io_thread();
// Whether the calling thread was marked.
bool on_io_thread();

}  // namespace sivo
