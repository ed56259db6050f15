// The stages of a run, for the cost table that bench/run.sh prints: a
// build may stop every run after one of them (THREADLIST_STOP_AFTER, a
// CMake option), so that a stage's cost is the difference between two
// builds of the same source run side by side. The tool runs them all.
//   read     read the page in blocks, and nothing more
//   mark     and mark each chunk with the kernel
//   walk     and walk the marks to the titles, which go nowhere
//   entries  and put each entry into the section's buffer, which never
//            leaves memory (a full buffer starts again), with the echo's
//            bookkeeping but no echo written
//   spool    and spill the section into its spool, as the tool does
//   all      and echo the entries and put the section into out.txt
#pragma once

enum class Stage { read = 1, mark, walk, entries, spool, all };

#ifdef THREADLIST_STOP_AFTER
inline constexpr Stage kLastStage = Stage::THREADLIST_STOP_AFTER;
#else
inline constexpr Stage kLastStage = Stage::all;
#endif
