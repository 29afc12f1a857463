/* Control of the simulated device part: contexts, attached devices,
 * enumeration and log lines. */
#ifndef KELOSIM_DEVICE_CONTROL_H
#define KELOSIM_DEVICE_CONTROL_H

#include "control.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Contexts alive now. */
KELOSIM_API int kelosim_live_contexts(void);

/* Settings a simulated device keeps while powered (DACs, thresholds,
 * polarity, pixel mask, bias, cooling set points, shutter, trigger mode):
 * read when it is opened, written (if changed) when it is closed, in a file
 * per device of the folder given here, else $KELOSIM_STATE_DIR, else
 * $XDG_RUNTIME_DIR/kelosim, else $TMPDIR/kelosim-<uid> (made 0700; a folder
 * of another user is not used). kelosim_power_cycle (and kelosim_reset)
 * forgets them: the next open starts from the defaults. dir null or "":
 * back to the environment's folder. */
KELOSIM_API void kelosim_power_cycle(void);
KELOSIM_API void kelosim_state_dir(const char* dir);

/* Attached devices, as enumeration reports them. */
KELOSIM_API void kelosim_devices_clear(void);
KELOSIM_API void kelosim_device_add(const char* connection, const char* product, const char* manufacturer, const char* serial,
                                    unsigned vid, unsigned pid, const char* instance_path, int high_speed, int super_speed);
/* Where enumeration reports run: 0 the caller's thread, 1 a native thread. */
KELOSIM_API void kelosim_enum_native(int native);

/* A log line to the log function of every live context: on the caller's
 * thread, or on a native thread (joined before return). text may be null. */
KELOSIM_API void kelosim_fire_log(const char* text, size_t len, int is_null, int severity, int native);
/* A native thread that logs a line to every live context every 50 us until
 * turned off; it never holds up the exit of the process. */
KELOSIM_API void kelosim_log_storm(int on);
/* The format record last passed to kelo_log_set_func: preamble, indentation,
 * prefix, message; -1 each when none was passed. */
KELOSIM_API void kelosim_log_format(int out[4]);

#ifdef __cplusplus
}
#endif
#endif
