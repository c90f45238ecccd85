/* The simulated audio host's control entry, for programs in C or C++: exported by
 * libtindervox-vhost.so, which libtindervox.so and the Python module load. Compile with
 * -I platform/virtual/include and link -ltindervox-vhost.
 *
 * Drives the process's simulated host with one JSON command object and writes a JSON reply,
 * {"ok": true, ...} or {"ok": false, "error": "...", "kind": "..."}, NUL-terminated and cut to
 * `reply_capacity`. Returns the full reply's length without the NUL: a caller whose buffer was too
 * small fetches the same reply again with {"cmd": "last_reply"}, which runs nothing. The commands
 * are listed in docs/python.md, "The simulated audio host". */
#ifndef TINDERVOX_VHOST_TDVTEST_H
#define TINDERVOX_VHOST_TDVTEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) size_t tdvtest_command(const char* command_json, char* reply,
                                                              size_t reply_capacity);

#ifdef __cplusplus
}
#endif

#endif
