// The system's sleep and wake messages, with the platform's own names, types, values and
// signatures. An evdev reader survives suspend and resume with its descriptors intact, so
// nothing here ever needs telling: the registration succeeds, and its run-loop source never
// fires. Each call is described in the shape that CoreFoundation.h sets out.
#pragma once

#include <stdint.h>

#include "CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_service_t;
typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, uint32_t messageType,
                                          void* messageArgument);

#define IO_OBJECT_NULL ((io_object_t)0)
#define kIOReturnSuccess 0

#define kIOMessageCanSystemSleep ((uint32_t)0xE0000270)
#define kIOMessageSystemWillSleep ((uint32_t)0xE0000280)
#define kIOMessageSystemWillNotSleep ((uint32_t)0xE0000290)
#define kIOMessageSystemHasPoweredOn ((uint32_t)0xE0000300)
#define kIOMessageSystemWillPowerOn ((uint32_t)0xE0000320)

// Registers for the system's power messages: sets `*thePortRef` to a new notification port,
// whose source would deliver them, and `*notifier` to the notifier that undoes it. No message
// comes, so `callback` is never called and `refcon` is never used.
// Returns: the connection, never IO_OBJECT_NULL.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
// Undoes the registration: sets `*notifier` to IO_OBJECT_NULL.
// Returns: kIOReturnSuccess.
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
// There is no sleep to let go ahead.
// Returns: kIOReturnSuccess.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
// The connection holds nothing to close.
// Returns: kIOReturnSuccess.
kern_return_t IOServiceClose(io_connect_t connect);
// Returns: the port's source, which never fires; the port owns it.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// Gives up the port and its source; a run loop that still carries the source keeps both until
// it lets the source go.
void IONotificationPortDestroy(IONotificationPortRef notify);

#ifdef __cplusplus
}
#endif
