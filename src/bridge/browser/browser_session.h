// The browser-session mode of quarn-bridge: one long-lived process per browser profile root
// that drives Chromium for the desktop's browser attempts. For each attempt it prepares the
// session's tab, reports the staged operation, acts only once the desktop commits it, and ends
// with exactly one terminal line. Each session owner has a browser of its own (its own
// user-data directory), so owners never share cookies; a session id names one tab.
//
// It writes nothing to its standard error, ever, and nothing between two attempts: the desktop
// treats either as a failure of the attempt it waits on.
//
// Page actions ("browser.action" requests carry {"action": {...}}):
//   {"type":"click","selector":S} or {"type":"click","x":X,"y":Y}
//   {"type":"type","text":T} (into the focused element; "selector" focuses one first)
//   {"type":"press","key":K} (a key name such as "Enter", "Tab", "Escape", "ArrowDown")
//   {"type":"scroll","deltaX":DX,"deltaY":DY} (at "x"/"y" or the viewport's centre)
#pragma once

namespace quarn::bridge {

// Runs the mode until standard input ends; the exit status.
int run_browser_session();

}  // namespace quarn::bridge
