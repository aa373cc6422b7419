#ifndef CALVOR_CALVOR_H
#define CALVOR_CALVOR_H

/*
 * calvor: a simulated medium of SX1262 chips. Each process opens one station
 * (its node id on an ether) and one chip on it; chips of the same ether hear
 * each other as LoRa radios would, after the link table of the ether.
 *
 * Environment read by the library:
 *   CALVOR_DIR            registry of the ethers (default /tmp/calvor)
 *   CALVOR_LINKS          link table file (default <CALVOR_DIR>/<ether>/links)
 *   CALVOR_ALLOW_REMOTE   "1" allows a bind address other than loopback
 *   CALVOR_TRACE          file that receives one JSON line per transmission
 *                         and per reception outcome
 *   CALVOR_SEED           seed of the per-link frame drops (default 0)
 *   PONDRA_MULTI_SF       the chip also hears the three SFs below its own
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CALVOR_API __attribute__((visibility("default")))
#else
#define CALVOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct calvor_chip calvor_chip;

/* Called whenever a pin changes level: from the library's own thread, or on
 * the host's thread for changes its own calls cause; once the host sleeps in
 * calvor_sleep, always on the host's thread. */
typedef void (*calvor_pin_fn)(void* context, int32_t pin, int32_t level);

/*
 * Opens this process's station. An empty or null ether is "default".
 * Negative results: -1 bad ether name, -2 bad bind address, -3 remote address
 * without CALVOR_ALLOW_REMOTE=1, -4 registry directory unusable, -5 node id
 * already live on the ether, -6 socket failure, -7 station already open,
 * -8 thread failure.
 */
CALVOR_API int32_t calvor_station_open(int32_t node_id, const char* bind_addr, const char* ether);

/* Opens the chip of a slot (only slot 0 exists); null on failure. */
CALVOR_API calvor_chip* calvor_open(int32_t slot, calvor_pin_fn on_pin, void* context);

/* One whole SPI transaction: in[i] is what the chip clocked out while out[i] went in. */
CALVOR_API void calvor_transfer(calvor_chip* chip, const uint8_t* out, size_t len, uint8_t* in);

/* Pin level, non-zero = high. Pin 1 is DIO1, pin 2 BUSY (never high). */
CALVOR_API int32_t calvor_pin(calvor_chip* chip, int32_t pin);

/* Restarts the chip as at power-on. */
CALVOR_API void calvor_reset(calvor_chip* chip);

/*
 * Microseconds during which the chip changes no pin and answers nothing new:
 * the time to the end of a transmission or a channel-activity detection, 0
 * otherwise; negative when it cannot tell.
 */
CALVOR_API int64_t calvor_quiet_for_us(calvor_chip* chip);

/*
 * The host sleeps in the library: up to max_us microseconds, until fd (when
 * not negative) is readable, or until DIO1 changes. Pin changes that fall due
 * meanwhile reach the pin callback on the calling thread before this returns,
 * so the library's thread does not wake for them. From the first call on, a
 * change that falls due while the host is not asleep here reaches it at its
 * next call into the chip. Answers the microseconds slept and sets *fd_ready
 * (when not null) to whether fd became readable; negative when the host must
 * sleep on its own.
 */
CALVOR_API int64_t calvor_sleep(calvor_chip* chip, int32_t fd, int64_t max_us, int32_t* fd_ready);
/*
 * As calvor_sleep, but a rise of DIO1 that a frame's preamble causes reaches
 * the callback when that frame's header is due, not at once, though no
 * later than the end of the host's wait window it falls in: windows of
 * window_us and steps of step_us, counted from origin_ago_us before the
 * call; the rise counts from the end of its step. *rose_ago_us: how long
 * before the return DIO1 rose, or -1 when it did not.
 */
CALVOR_API int64_t calvor_sleep_to_header(calvor_chip* chip, int32_t fd, int64_t max_us,
                                          int64_t origin_ago_us, int64_t step_us, int64_t window_us,
                                          int32_t* fd_ready, int64_t* rose_ago_us);
/* Host activity hint; the medium does not use it. */
CALVOR_API void calvor_host_floor(int32_t active);

/* Closes the chip; no pin callback runs after this returns. */
CALVOR_API void calvor_close(calvor_chip* chip);

#ifdef __cplusplus
}
#endif

#endif
