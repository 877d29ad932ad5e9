// Memory hints for the few large buffers the program keeps, such as the
// in-memory copy of a volume's FAT.
#pragma once

#include <cstddef>

namespace platform {

// Asks the system to back the buffer with large pages where it can. A buffer
// of tens of MiB that is filled by one read is touched page by page for the
// first time during that read; with 4 KiB pages the page faults cost twice
// as much as the copy itself. Only a hint: the contents and the lifetime of
// the buffer do not change, and a system without the hint ignores it.
void AdviseLargeBuffer(void* data, std::size_t bytes);

}  // namespace platform
