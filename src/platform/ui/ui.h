// The dialog framework: an application object, dialogs built from template
// data, message tables, window timers, posting and sending with the Windows
// cross-thread rules, data exchange between member strings and controls,
// control colours and message boxes.
//
// The framework classes (App, Window, Dialog, DataExchange, the message table)
// are the same for every backend; a Backend carries out the window operations.
// Backends: headless (every build: in-memory windows with one real message
// queue per window-owning thread, timers on an injectable clock, message boxes
// answered by a responder) and, on Windows, real windows from the resource
// script. Windows are named by handles; every operation on a handle whose
// window is gone fails the way the Windows call does (IsWindow false, 0/FALSE).
//
// Each part has its header (clock, template data, backend seam, framework
// classes, headless backend, terminal view); this one brings them all.
#pragma once

#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_clock.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_headless.h"
#include "platform/ui/ui_render.h"
#include "platform/ui/ui_types.h"
