/* Control of the simulated acquisition engine (see control.h; the model
 * is described in docs/simulated-device.md).
 *
 * The device has a matrix of 2x2 chips of 256x256 pixels: pixel (x, y),
 * 0 <= x, y < 512, has the address y * 512 + x; the pixel mask's element
 * [x, y] masks that pixel. ToAs are ticks of 1.5625 ns on the device clock,
 * the clock of the metadata's "shutterStart" (the shutter's rising edge):
 * seconds since the edge = (toa - shutterStart) * 1.5625e-9, and the hits
 * of a run lie within [shutterStart, shutterStart + shutter duration). ToTs
 * are 10-bit counts of 25 ns. Frames hold 256x256 16-bit counts, one frame
 * per chip (chip = y / 256 * 2 + x / 256, pixel (y % 256) * 256 + x % 256).
 * Raw data is 64-bit words: the chip's 48-bit packet in bits 63..16, the
 * chip index in bits 15..12 and bits 14..25 of the coarse ToA in 11..0:
 *   hit       0xB | dcol (7) | spix (6) | pix (3) | ToA (14) | ToT (10) | FToA (4)
 *             x % 256 = 2 dcol + pix / 4, y % 256 = 4 spix + pix % 4,
 *             ticks = coarse * 16 - FToA (coarse ToA in 25 ns)
 *   TDC       bits 63..60 0x6, 59..56 0xF (TDC 0) or 0xE (TDC 1),
 *             55..44 the count in the delivery, 43..0 ticks
 *   heartbeat bits 63..56 0x44, 47..0 ticks; first word of every delivery
 * Binned modes deliver one scan line a delivery: `width` bins of
 * `dwell_time` ns each. All functions are thread-safe. Functions that
 * return int give 0, or -1 when they refuse their arguments: nothing then
 * changes and kelosim_control_error() says why. */
#ifndef KELOSIM_ACQUISITION_CONTROL_H
#define KELOSIM_ACQUISITION_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "control.h"

#include <kelo/kelo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Acquisition channels, in order (default "ch0", "ch1"). */
KELOSIM_API void kelosim_acq_channels_clear(void);
KELOSIM_API void kelosim_acq_channel_add(const char* id, size_t len);

/* Pacing: hits a second that the device delivers at its default settings
 * (1 to 1e10, default 2e6; 0: as fast as the handler takes them, the hits
 * then spread over the wall time), and hits a delivery (1 to 4194304,
 * default 4096; the last delivery of a run holds fewer). Settings that cut
 * hits (a higher threshold, a mask) lower the rate of hits, not the size.
 * In frame mode a delivery is one frame of the hits of a frame time of
 * size / rate seconds (size / 1e8 at rate 0): the counts fall with such
 * settings, and the frames of a run grow with its shutter. */
KELOSIM_API int kelosim_acq_set_rate(double hits_per_second);
KELOSIM_API int kelosim_acq_set_delivery_size(uint64_t hits);
/* Replay: one delivery made at begin is delivered again and again, at the
 * rate's pace or as fast as the handler takes it. */
KELOSIM_API void kelosim_acq_set_replay(int on);
/* Seeds the per-pixel thresholds and gains and the noisy pixels (default
 * 1), and from the first call on the runs: every run draws its hits from a
 * seed of its own after it. Unseeded, runs draw from the system's entropy,
 * so no two are alike. */
KELOSIM_API void kelosim_acq_set_seed(uint64_t seed);

/* The truth channel (default off): each delivery of an event mode
 * ("0:tpx3-dd-toa-tot", "0:tpx3-seq-toa-tot", "0:tpx3-sorted-dd-toa-tot",
 * their vector forms, "0:raw-data" and raw words of those modes) records
 * what made each of its hits, in delivery order: the id of the deposit
 * (a photon, track, alpha or noise hit; unique in its run, the same for
 * the hits of one deposit, reproducible with the seed), its kind, its
 * energy and the charge of the hit (keV; 0 for noise). Other modes record
 * nothing. kelosim_acq_truth gives the records of the delivery whose handler
 * runs on the calling thread (valid until the handler returns); it fails
 * outside a handler. */
typedef struct {
    uint64_t id;
    float kev;          /* charge of this hit */
    float deposit_kev;  /* energy of the whole deposit */
    uint32_t kind;      /* 0 xray photon, 1 track (mip), 2 alpha, 3 flood photon, 4 noise */
    uint32_t reserved;
} kelosim_truth;
KELOSIM_API void kelosim_acq_set_truth(int on);
KELOSIM_API int kelosim_acq_truth(const kelosim_truth** records, uint64_t* count);

/* TDC signals, from the shutter's opening on: TDC `tdc` (0 to 2) sees `hz`
 * (0 to 1e7; 0: none) a second, periodic on TDC 0 and 2, at random times
 * on TDC 1. Default: TDC 0 1 kHz, TDC 1 10 a second, TDC 2 none. The
 * data-driven modes carry the stamps of their stretch of time. */
KELOSIM_API int kelosim_acq_set_tdc(int tdc, double hz);
/* Since the last reset: hits the detector lost to a pixel still busy with
 * its last hit (its ToT and 475 ns more), and to a chip's readout beyond
 * 80 M hits a second. */
KELOSIM_API void kelosim_acq_detector_losses(uint64_t out[2]);

/* Data-path faults, until reset or cleared:
 *   "packet_loss" share of hits lost on the way (0 to 1; 0: off)
 *   "getter"      every n-th delivery's data getters fail with -1 (0: off);
 *                 fired deliveries all fail while it is on
 *   "disappear"   after n deliveries the device goes: no more deliveries,
 *                 an error line in the log, and kelo_acq_end fails with -1
 *   "stall"       after n deliveries no more come, shutter or not, until
 *                 the acquisition is aborted (-1: off, for both) */
KELOSIM_API int kelosim_acq_set_fault(const char* kind, double value);
KELOSIM_API void kelosim_acq_clear_faults(void);

/* Handler calls made since the last reset. */
KELOSIM_API uint64_t kelosim_acq_deliveries(void);
/* Since the last reset: hits handed to handlers, hits lost because a
 * handler fell behind, and deliveries lost so. */
KELOSIM_API void kelosim_acq_counts(uint64_t out[3]);

/* A native handler that calls the getters of its delivery's mode and
 * drops the data: for measuring the engine alone. */
KELOSIM_API kelo_acq_data_func kelosim_acq_null_handler(void);

/* Calls the handler registered for `channel`, in every live context that
 * has one, `count` times: on the caller's thread (threads 0) or on each of
 * `threads` new native threads, all started at once and joined before
 * return. The data is one delivery of the mode that was selected when the
 * handler was registered, as the settings then were; scripted getters
 * answer instead where scripted. `ns`, if not null, receives the duration
 * of each call of the first such handler: count * max(threads, 1) values.
 * Returns the number of calls. */
KELOSIM_API uint64_t kelosim_acq_fire(const char* channel, uint64_t count, int threads, double* ns);

#ifdef __cplusplus
}
#endif
#endif
