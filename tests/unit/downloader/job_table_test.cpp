// The queue's table alone: every named step from every status, the fields it sets
// along, the revision, and the actions a job offers in each state.
#include "downloader/job_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "downloader/engine.h"

namespace velunor::downloader {
namespace {

using enum JobStatus;

// The table test walks this list, and EXPECTED.at() throws for a status without a row there. A new
// status is covered once it stands here and has its row; neither place checks the other.
constexpr JobStatus ALL[] = {Resolving, Ready, Queued, Running,  Processing,
                             Paused,    Done,  Error,  Cancelled};

/// A table with one job of client "c" in `status`, carrying an error, a phase and
/// speed figures, so that a step shows which companions it clears.
struct OneJob {
    JobTable table;
    std::string id;

    // Each companion field gets a value that a cleared job would not have, so an empty text, a
    // false or a 0 seen later can only come from the step under test. Without a `stop` argument
    // the job has no stop request.
    explicit OneJob(JobStatus status, std::optional<StopRequest> stop = {}) {
        Job job;
        job.url = "https://v.test/1";
        job.client = "c";
        job.status = status;
        job.stop = stop;
        job.error = "alt";
        job.hint = "alter Hinweis";
        job.phase = "Lade";
        job.progress = 40;
        job.speed = 1000;
        job.eta = 5;
        job.hold = true;
        // The id is copied before the job is moved into the table, because a moved-from string has
        // no value to rely on.
        id = job.id;
        table.add(std::move(job));
    }
    // The job is looked up again at each call, so a test sees it as the last step left it.
    const Job& job() const { return table.at(id); }
};

// The function type returns void, so answers such as the Ending of cancel() are dropped here; this
// table compares the status alone. StepsSetTheirCompanionFields looks at the answers.
struct Step {
    const char* name;
    std::function<void(JobTable&, const std::string&)> apply;
};

// The position counts: the step at index i is compared with column i of each EXPECTED row. A step
// put in the middle needs a new column at the same place in every row.
const Step STEPS[] = {
    {"start", [](JobTable& t, const std::string& id) { t.start(id, std::nullopt); }},
    {"pause", [](JobTable& t, const std::string& id) { t.pause(id); }},
    {"resume", [](JobTable& t, const std::string& id) { t.resume(id); }},
    {"cancel", [](JobTable& t, const std::string& id) { t.cancel(id); }},
    {"fail",
     [](JobTable& t, const std::string& id) {
         t.fail(id, {"kaputt", "Hinweis"});
     }},
    {"resolved", [](JobTable& t, const std::string& id) { t.resolved(id, {}, std::nullopt); }},
};

// (status, step) → status. Rows follow the statuses, columns the steps above.
const std::map<JobStatus, std::vector<JobStatus>> EXPECTED = {
    //               start       pause       resume     cancel      fail        resolved
    {Resolving, {Resolving, Paused, Resolving, Cancelled, Error, Ready}},
    {Ready, {Queued, Ready, Ready, Ready, Ready, Ready}},
    {Queued, {Queued, Paused, Queued, Cancelled, Queued, Queued}},
    {Running, {Running, Running, Running, Running, Error, Running}},
    {Processing, {Processing, Processing, Processing, Processing, Error, Processing}},
    {Paused, {Paused, Paused, Queued, Cancelled, Paused, Paused}},
    {Done, {Done, Done, Done, Done, Done, Done}},
    {Error, {Error, Error, Queued, Cancelled, Error, Error}},
    {Cancelled, {Cancelled, Cancelled, Queued, Cancelled, Cancelled, Cancelled}},
};

// A step that the status does not allow must leave the status as it was, not throw. For example,
// "start" moves Ready to Queued, while "start" from Paused stays Paused.
TEST(JobTable, EveryStepFromEveryStatus) {
    for (JobStatus from : ALL) {
        const auto& row = EXPECTED.at(from);
        for (std::size_t i = 0; i < std::size(STEPS); ++i) {
            // Each pair gets a table of its own, since a step that worked would change the
            // starting status of the next one.
            OneJob one(from);
            STEPS[i].apply(one.table, one.id);
            // row[i] is not range-checked, so each row needs as many entries as STEPS. Both sides
            // go through status_name() so that a failure prints readable names.
            EXPECT_EQ(status_name(one.job().status), status_name(row[i]))
                << STEPS[i].name << " from " << status_name(from);
        }
    }
}

TEST(JobTable, StepsSetTheirCompanionFields) {
    {  // queued again: no error, no stop request, no hold
        // The job starts with the error "alt", its hint and a hold, so the checks below show that
        // resume() clears all three on the way from Error back to Queued.
        OneJob one(Error);
        one.table.resume(one.id);
        EXPECT_EQ(one.job().error, "");
        EXPECT_EQ(one.job().hint, "");
        EXPECT_FALSE(one.job().hold);
    }
    {  // a worker takes it
        // The pause request is left over from before the run. If begin_run() kept it, the worker
        // would find a request to stop in a job it has only just taken.
        OneJob one(Queued, StopRequest::Pause);
        one.table.begin_run(one.id);
        EXPECT_EQ(one.job().status, Running);
        EXPECT_EQ(one.job().phase, "Starte");
        EXPECT_FALSE(one.job().stop);
        EXPECT_EQ(one.job().error, "");
    }
    {  // a failure loses the phase and keeps the explanation
        OneJob one(Running);
        one.table.fail(one.id, {"Netzwerkfehler", "Prüfe die Verbindung."});
        EXPECT_EQ(one.job().phase, "");
        EXPECT_EQ(one.job().error, "Netzwerkfehler");
        EXPECT_EQ(one.job().hint, "Prüfe die Verbindung.");
    }
    {  // cancelled: progress 0, the failure forgotten, the folder marked
        OneJob one(Error);
        // No worker is busy with a failed job, so cancel() ends it at once and answers ClearWork:
        // the caller has the working folder to clear. Until cleared() names the id, held_back()
        // stays true for it.
        EXPECT_EQ(one.table.cancel(one.id), Ending::ClearWork);
        EXPECT_EQ(one.job().progress, 0);
        EXPECT_EQ(one.job().error, "");
        EXPECT_TRUE(one.table.held_back(one.id));
        one.table.cleared({one.id});
        EXPECT_FALSE(one.table.held_back(one.id));
    }
    {  // a running job only gets a stop request
        OneJob one(Processing);
        // With a worker still on the job, cancel() changes no status, as the Processing row of
        // EXPECTED shows. It leaves the request in `stop` and answers StopAsked; stopped() later
        // turns the request into a status.
        EXPECT_EQ(one.table.cancel(one.id), Ending::StopAsked);
        EXPECT_EQ(one.job().stop, StopRequest::Cancel);
        // A pause that comes later does not turn the cancel back into a pause.
        EXPECT_FALSE(one.table.pause(one.id));
        EXPECT_EQ(one.job().stop, StopRequest::Cancel);
    }
    {  // finished
        OneJob one(Processing);
        // The third argument becomes the shown file name and the last one the finishing time,
        // which is passed in and not read from a clock, so it can be compared exactly.
        one.table.finish(one.id, "/out/Song.mp3", "Song.mp3", 1234.5);
        EXPECT_EQ(one.job().status, Done);
        EXPECT_EQ(one.job().phase, "");
        EXPECT_EQ(one.job().filename, "Song.mp3");
        EXPECT_EQ(one.job().finished, 1234.5);
    }
}

// This is the second half of a stop: the request was noted while the job ran, and stopped() now
// decides where the job goes. A job that stopped without any request is treated like a paused one.
TEST(JobTable, StoppedFollowsTheStopRequest) {
    struct Case {
        std::optional<StopRequest> stop;
        JobStatus after;
        double progress;
    };
    // Each job starts at progress 40. Pause keeps the 40 for a later resume, while Cancel and
    // Replace go back to 0; Replace also queues the job again at once.
    const Case cases[] = {
        {StopRequest::Pause, Paused, 40},
        {std::nullopt, Paused, 40},
        {StopRequest::Cancel, Cancelled, 0},
        {StopRequest::Replace, Queued, 0},
    };
    for (const Case& c : cases) {
        OneJob one(Running, c.stop);
        one.table.stopped(one.id);
        const Job& job = one.job();
        EXPECT_EQ(job.status, c.after);
        EXPECT_EQ(job.progress, c.progress);
        // The request is used up by the stop, and the phase and speed figures go with it, because
        // they described a run that is over.
        EXPECT_FALSE(job.stop);
        EXPECT_EQ(job.phase, "");
        EXPECT_FALSE(job.speed);
        EXPECT_FALSE(job.eta);
    }
}

// restore() answers true only for the jobs that were in the middle of a run, Running and
// Processing. A Resolving job also changes its status but does not count as interrupted.
TEST(JobTable, RestoreAfterARestart) {
    struct Case {
        JobStatus saved;
        bool hold;
        JobStatus loaded;
        bool interrupted;
    };
    // The hold decides only for Resolving: held, it becomes Ready and waits for a start; not held,
    // it goes to Queued. The held Processing job is queued all the same.
    const Case cases[] = {
        {Running, false, Queued, true},  {Processing, true, Queued, true},
        {Resolving, true, Ready, false}, {Resolving, false, Queued, false},
        {Paused, false, Paused, false},  {Error, false, Error, false},
        {Done, false, Done, false},
    };
    for (const Case& c : cases) {
        JobTable table;
        Job job;
        job.status = c.saved;
        job.hold = c.hold;
        // A saved stop request is set in every case, so the last check shows that restore() drops
        // it. It was meant for a run that ended with the old process.
        job.stop = StopRequest::Pause;
        std::string id = job.id;
        EXPECT_EQ(table.restore(std::move(job)), c.interrupted) << status_name(c.saved);
        EXPECT_EQ(table.at(id).status, c.loaded) << status_name(c.saved);
        EXPECT_FALSE(table.at(id).stop);
    }
}

TEST(JobTable, OnlyStepsMoveTheRevision) {
    OneJob one(Queued);
    // Reading through a const reference makes the compiler refuse any call that could change the
    // table, so the reads below are bound to the const methods.
    const JobTable& reading = one.table;
    std::uint64_t before = reading.revision();
    // Looking changes nothing.
    reading.find(one.id);
    reading.own_list("c");
    reading.for_each([](const Job&) {});
    EXPECT_EQ(reading.revision(), before);
    // A step that the status does not allow changes nothing either.
    one.table.resume(one.id);
    // The job is Queued already, so resume() is refused. Were the revision raised anyway, a reader
    // comparing revisions would take it for a change.
    EXPECT_EQ(one.table.revision(), before);
    one.table.pause(one.id);
    EXPECT_GT(one.table.revision(), before);
    before = one.table.revision();
    Progress progress;
    progress.status = ProgressState::Downloading;
    // The job is Paused by now, and the progress report still has to raise the revision.
    one.table.progress(one.id, progress);
    EXPECT_GT(one.table.revision(), before);
}

TEST(JobTable, ExpandPutsTheEntriesInThePlaylistsPlace) {
    JobTable table;
    Job first, playlist, last;
    // The ids are noted first, as the jobs are moved away in the next lines.
    std::string first_id = first.id, playlist_id = playlist.id, last_id = last.id;
    table.add(std::move(first));
    table.add(std::move(playlist));
    table.add(std::move(last));
    // Both entries are created as new jobs, each with an id of its own, which is how they can be
    // told apart in the order below.
    std::vector<Job> entries(2);
    std::vector<std::string> entry_ids = {entries[0].id, entries[1].id};
    table.expand(playlist_id, std::move(entries));
    // The order goes from first, playlist, last to first, entry 0, entry 1, last: the entries take
    // the playlist's place in their own sequence and are not added at the end.
    EXPECT_EQ(table.order(),
              (std::vector<std::string>{first_id, entry_ids[0], entry_ids[1], last_id}));
    EXPECT_EQ(table.find(playlist_id), nullptr);
    // The playlist is no longer found as a job, yet its id stays marked as being cleared.
    EXPECT_TRUE(table.clearing(playlist_id));
}

// Each client's own order, as the first poll of a visitor reads it, follows every
// change of the one queue order: adds, a playlist's entries, a reorder, removals.
TEST(JobTable, ClientOrderFollowsTheQueueOrder) {
    JobTable table;
    auto add = [&](const char* client) {
        Job job;
        job.client = client;
        std::string id = job.id;
        table.add(std::move(job));
        return id;
    };
    std::string a1 = add("a"), b1 = add("b"), a2 = add("a");
    add("a");
    auto same = [&] {
        // "nobody" has no jobs at all, so the two lists must also agree for a client the table has
        // never seen.
        for (const char* c : {"a", "b", "nobody"})
            EXPECT_EQ(table.client_order(c), table.own_list(c)) << c;
    };
    same();
    std::vector<Job> entries(2);
    for (auto& entry : entries) entry.client = "a";
    table.expand(a2, std::move(entries));
    same();
    std::vector<std::string> own = table.own_list("a");
    // The client's list is now a1, the two entries and the job added last; reversed, every job
    // whose place can change gets a new one, while b1 belongs to another client.
    std::reverse(own.begin(), own.end());
    table.reorder("a", own);
    same();
    table.drop(a1);
    table.drop(b1);
    same();
    // Client "a" had three jobs; expanding a2 took one away and brought two, which makes four, and
    // dropping a1 leaves three.
    EXPECT_EQ(table.client_order("a").size(), 3u);
    EXPECT_TRUE(table.client_order("b").empty());
}

// A poller that knows revision `before` learns from the stamps, the order's stamp and
// the departure log exactly what each step changed, and nothing of another client.
TEST(JobTable, StampsNameWhatEachStepChanged) {
    struct Case {
        const char* step;
        std::function<void(JobTable&, const std::vector<std::string>&)> apply;
        std::vector<int> changed;  ///< positions in the client's first four; -1 a new job
        std::vector<int> removed;
        bool order;
    };
    const Case cases[] = {
        {"options",
         [](auto& t, auto& a) { t.set_options(a[0], valid_options("video", "mp4", "720")); },
         {0},
         {},
         false},
        {"pause", [](auto& t, auto& a) { t.pause(a[1]); }, {1}, {}, false},
        {"progress",
         [](auto& t, auto& a) {
             Progress p;
             p.status = ProgressState::Downloading;
             t.progress(a[1], p);
         },
         {1},
         {},
         false},
        {"reorder",
         [](auto& t, auto& a) {
             // Only the places change, so no job's own stamp may move; the order's stamp alone
             // tells the poller.
             t.reorder("a", {a[2], a[0], a[1], a[3]});
         },
         {},
         {},
         true},
        {"remove", [](auto& t, auto& a) { t.remove(a[1]); }, {}, {1}, true},
        {"clear finished", [](auto& t, auto&) { t.clear_finished("a"); }, {}, {3}, true},
        {"file gone",
         [](auto& t, auto& a) {
             // The second id is in no table, and touch() has to pass over it without harm to the
             // first.
             t.touch({a[3], "unbekannt"});
         },
         {3},
         {},
         false},
        {"add",
         [](auto& t, auto&) {
             Job job;
             job.client = "a";
             t.add(std::move(job));
         },
         {-1},
         {},
         true},
        {"expand",
         [](auto& t, auto& a) {
             // One step shows in all three places: the playlist is in the departure log, its entry
             // counts as a new job, and the order has changed.
             std::vector<Job> entries(1);
             entries[0].client = "a";
             t.expand(a[0], std::move(entries));
         },
         {-1},
         {0},
         true},
    };
    for (const Case& c : cases) {
        JobTable table;
        std::vector<std::string> a;
        for (int i = 0; i < 5; ++i) {
            Job job;
            // Jobs 0 to 2 are queued and job 3 is done, all of client "a"; "clear finished"
            // therefore has just job 3 to take. Job 4 belongs to "b" and would show a departure
            // reported to the wrong client.
            job.client = i == 4 ? "b" : "a";
            job.status = i == 3 ? Done : Queued;
            a.push_back(job.id);
            table.add(std::move(job));
        }
        // The revision is read after the adds, so their stamps are not above it and only the step
        // itself counts as new.
        const std::uint64_t before = table.revision();
        c.apply(table, a);
        std::vector<std::string> changed;
        for (const auto& id : table.order()) {
            if (table.stamp(id) > before && table.at(id).client == "a") changed.push_back(id);
        }
        std::vector<std::string> expected_changed, expected_removed;
        for (int i : c.changed) {
            if (i >= 0) {
                expected_changed.push_back(a[i]);
            } else {
                // A new job's id is not known when the cases are written, so it is found as the
                // one in the order that was not there before the step.
                for (const auto& id : table.order()) {
                    if (std::find(a.begin(), a.end(), id) == a.end())
                        expected_changed.push_back(id);
                }
            }
        }
        for (int i : c.removed) expected_removed.push_back(a[i]);
        EXPECT_EQ(changed, expected_changed) << c.step;
        EXPECT_EQ(table.removed_since("a", before, table.revision()), expected_removed) << c.step;
        // An empty list is expected and not nullopt: the log still reaches back to `before` and
        // simply holds nothing for "b".
        EXPECT_EQ(table.removed_since("b", before, table.revision()), std::vector<std::string>{})
            << c.step;
        EXPECT_EQ(table.order_stamp() > before, c.order) << c.step;
        // A departure after `until` is not yet part of the answer being written.
        EXPECT_EQ(table.removed_since("a", before, before), std::vector<std::string>{}) << c.step;
    }
}

TEST(JobTable, TheDepartureLogIsBounded) {
    JobTable table;
    std::vector<std::string> ids;
    // Two more jobs than the log can hold, so removing them all pushes the oldest departures out.
    for (std::size_t i = 0; i < JobTable::REMOVAL_LOG + 2; ++i) {
        Job job;
        job.client = "a";
        ids.push_back(job.id);
        table.add(std::move(job));
    }
    const std::uint64_t start = table.revision();
    for (const auto& id : ids) table.remove(id);
    const std::uint64_t end = table.revision();
    // The first departures fell out of the log: a poller from before them starts over.
    EXPECT_EQ(table.removed_since("a", start, end), std::nullopt);
    // The window spans the last two revisions, yet only the last id is expected in it, so the test
    // counts on a single removal moving the revision by at least two.
    auto recent = table.removed_since("a", end - 2, end);
    ASSERT_TRUE(recent);
    EXPECT_EQ(*recent, (std::vector<std::string>{ids.back()}));
    // An id that is no longer in the table has stamp 0, which is never above a revision a poller
    // knows.
    EXPECT_EQ(table.stamp(ids.back()), 0u);
}

// The sequence of allowed_actions() is kept, so the tests below fix the order of the actions as
// well as their choice.
std::vector<std::string> names(const Job& job, const ViewContext& context) {
    std::vector<std::string> out;
    for (Action a : allowed_actions(job, context)) out.emplace_back(action_name(a));
    return out;
}

using Names = std::vector<std::string>;

TEST(JobTable, ActionsForEveryStatus) {
    struct Case {
        JobStatus status;
        bool hold;
        Names actions;
    };
    // A hold adds "start" in front while the job resolves. "options" is missing for Running and
    // Processing, whose run has begun, and "clear" comes only with Cancelled here and with Done
    // below.
    const Case cases[] = {
        {Resolving, false, {"pause", "cancel", "remove", "move", "options"}},
        {Resolving, true, {"start", "pause", "cancel", "remove", "move", "options"}},
        {Ready, true, {"start", "remove", "move", "options"}},
        {Queued, false, {"pause", "cancel", "remove", "move", "options"}},
        {Running, false, {"pause", "cancel", "remove", "move"}},
        {Processing, false, {"pause", "cancel", "remove", "move"}},
        {Paused, false, {"resume", "cancel", "remove", "move", "options"}},
        {Error, false, {"retry", "cancel", "remove", "move", "options"}},
        {Cancelled, false, {"retry", "remove", "move", "options", "clear"}},
    };
    for (const Case& c : cases) {
        Job job;
        job.status = c.status;
        job.hold = c.hold;
        EXPECT_EQ(names(job, {}), c.actions) << status_name(c.status);
    }

    Job done;
    done.status = Done;
    done.filename = "Song.mp3";
    // "reveal" is offered in Local mode only. With the file missing, "redownload" takes the place
    // of "file" and "tags", and "reveal" goes too, even in Local mode.
    EXPECT_EQ(names(done, {.mode = Mode::Local}),
              (Names{"file", "tags", "remove", "move", "reveal", "clear"}));
    EXPECT_EQ(names(done, {.mode = Mode::Server}),
              (Names{"file", "tags", "remove", "move", "clear"}));
    EXPECT_EQ(names(done, {.mode = Mode::Local, .missing = true}),
              (Names{"redownload", "remove", "move", "clear"}));
    done.kind = MediaKind::Video;
    done.filename = "Clip.webm";
    EXPECT_EQ(names(done, {.mode = Mode::Server}), (Names{"file", "remove", "move", "clear"}));

    // A running job that is ending already.
    Job ending;
    // While a pause is pending, cancel is still offered, since it may replace the pause. Once a
    // cancel is pending neither is offered, because pause() would be refused then.
    ending.status = Running;
    ending.stop = StopRequest::Pause;
    EXPECT_EQ(names(ending, {}), (Names{"cancel", "remove", "move"}));
    ending.stop = StopRequest::Cancel;
    EXPECT_EQ(names(ending, {}), (Names{"remove", "move"}));
}

}  // namespace
}  // namespace velunor::downloader
