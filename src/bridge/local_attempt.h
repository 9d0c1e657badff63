// The local-attempt mode of quarn-bridge: one process per delegated operation. It reads the
// execution context the desktop writes first, stages the operation under a fresh native
// operation id, acts only once the desktop commits it, relays the harness's events and
// permission requests, stops the harness on "cancel", and ends with exactly one terminal line
// whose evidence has the form of the service's terminal report.
//
// Of the delegated request it reads "prompt" (the text handed to the harness, required), "cwd"
// (the absolute folder the harness works in, required, inside one of the worker's allowed roots
// or the global runtime's folder the execution context names), "model" (optional) and, for
// agentapi, "agent" (the agent it serves). The harness runs in a process group of its own with a
// parent-death signal, so it never outlives the sidecar, and its output never reaches the
// sidecar's.
#pragma once

namespace quarn::bridge {

// Runs one operation; the exit status (1 when the execution context cannot be read, which
// writes nothing at all).
int run_local_attempt();

}  // namespace quarn::bridge
