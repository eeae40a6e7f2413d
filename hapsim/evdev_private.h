/* Private ioctls of hapsim's emulated event device. Its file answers the event interface's
 * ioctls as FUSE restricted ioctls, which copy data only in the direction the number declares:
 * EVIOCSFF cannot hand the new effect's id back, and EVIOCRMFF (which passes the id by value)
 * cannot reach the file at all. A client that needs those asks for the id, or erases by address. */
#ifndef HAPSIM_EVDEV_PRIVATE_H
#define HAPSIM_EVDEV_PRIVATE_H

#include <linux/ioctl.h>

/* The id the last EVIOCSFF upload on this open file was given. */
#define HAPSIM_EVDEV_LAST_EFFECT_ID _IOR('z', 1, int)
/* EVIOCRMFF with the effect id passed by address. */
#define HAPSIM_EVDEV_ERASE_EFFECT _IOW('z', 2, int)

#endif
