/* Control of the simulated detector's physics (see control.h and
 * docs/simulated-device.md for the model).
 *
 * Control calls that return int give 0, or -1 when they refuse their
 * arguments; a refused call changes nothing and kelosim_control_error()
 * tells why (valid on the calling thread until its next refused call). */
#ifndef KELOSIM_PHYSICS_CONTROL_H
#define KELOSIM_PHYSICS_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "control.h"

#ifdef __cplusplus
extern "C" {
#endif

KELOSIM_API const char* kelosim_control_error(void);

/* Sources of the hits and the share of events each gives: "xray" (photons
 * of 8.05, 17.5 and 59.5 keV over a 3 to 60 keV continuum), "mip" (straight
 * tracks of 3 to 24 pixels), "alpha" (blobs of 30 to 80 pixels), "flood"
 * (12 keV photons). Weights are finite and >= 0, their sum > 0; a name may
 * repeat (its weights add). Default: xray only. */
KELOSIM_API int kelosim_phys_set_sources(const char* const* names, const double* weights, size_t count);
/* Noisy pixels: how many (0 to 64, placed by the seed; default 8) and the
 * hits a second of each at 20 C (0 to 1e6, default 20), doubling every 5 C
 * of the actual temperature of cooling unit "cooling-0". */
KELOSIM_API int kelosim_phys_set_noise(uint32_t pixels, double hz_at_20c);
/* Where the deposits land: an image of weights (finite, >= 0, some > 0),
 * element [x, y] at x * height + y (pixels beyond it get none), or flat
 * for a null image (the default). Pixels at the chips' inner edges are
 * three times as wide and so collect three times the flux of their weight. */
KELOSIM_API int kelosim_phys_set_illumination(const float* image, size_t width, size_t height);
/* The evaluation of deposits in use: "avx512", "avx2" or "plain" (the
 * widest the CPU has, or a narrower one named by the environment variable
 * KELOSIM_SIMD, read once when first needed). All give the same hits. */
KELOSIM_API const char* kelosim_phys_evaluation(void);

#ifdef __cplusplus
}
#endif
#endif
