/* Yes/no questions about the appliance, answered from the system information file
 * "/etc.defaults/zoviinfo.conf": one general test of any key, read afresh on each call, and four
 * named flags read once per process (the dual-head flag also kept across processes by the marker
 * files "/tmp/.dualhead" and "/tmp/.not.dualhead"). No flag fails: every failure reads as 0.
 * The caches take no lock: a threaded program makes the first call of each flag before it starts
 * other threads. */
#ifndef VORLC_CAPABILITY_H
#define VORLC_CAPABILITY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The system information file. */
#define VORLC_SYSTEM_INFO_FILE "/etc.defaults/zoviinfo.conf"

/* Returns 1 when key's value is yes in any case, else 0 (also for a value of five bytes or more,
 * a missing file or a NULL key). Not cached. */
int VORLCConfValueIsYes(const char *szKey);

/* Returns 1 when "plugkiosk" is yes in any case, else 0; read once per process. */
int VORLCConfIsPlugkiosk(void);

/* Returns 1 when "supportraid" is yes in any case, else 0; read once per process. */
int VORLCConfSupportRaid(void);

/* Returns 1 when "supportuart2" is exactly "yes" (case matters), else 0; read once per process. */
int VORLCConfSupportUart2(void);

/* Returns 1 for a dual-head system, else 0: from a marker file when one exists, else from
 * "support_dual_head", then creating the matching marker (a failure to create it is logged).
 * Read once per process. */
int VORLCConfSupportDualHead(void);

#ifdef __cplusplus
}
#endif

#endif
