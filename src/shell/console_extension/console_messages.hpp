#pragma once
// The messages between a console window and its web process's extension (console_extension.cpp).
namespace quibrelle::console_messages {

// Console → page, parameters (address, must be asked about); answered once recorded.
inline constexpr char kJudge[] = "quibrelle.console.judge";
// Page → console, parameter the address of the page's own document that was not sent.
inline constexpr char kAsk[] = "quibrelle.console.ask";

// Where a held-back document is sent instead: a scheme nothing loads, so its load fails at once.
inline constexpr char kHeldAddress[] = "quibrelle-console-held:";

}  // namespace quibrelle::console_messages
