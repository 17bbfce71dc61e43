#include "startup/engine.h"

#include <algorithm>
#include <csignal>
#include <system_error>
#include <thread>

#include "ai_engine/assistant/assistant.h"
#include "ai_engine/file_index.h"
#include "commands/pool_commands.h"
#include "commands/settings_commands.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "quilm/backup.h"
#include "quilm/remote_control.h"
#include "rclone/context.h"
#include "rclone/process.h"
#include "rclone/remote_places.h"
#include "startup/core_start.h"
#include "startup/startup_checks.h"
#include "storage/accessors.h"
#include "storage/rule_overlaps.h"
#include "storage/sent_notes.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo";
constexpr std::uint32_t kMinDeletionSlots = 2;

std::uint32_t stored_number(Database& db, const char* key, std::uint32_t fallback) {
  auto value = get_setting(db, key);
  if (!value || !*value) return fallback;
  return parse_unsigned_setting(**value).value_or(fallback);
}

// Waits until no rclone child is left or `deadline` has passed.
bool wait_for_children(StopClock::time_point deadline) {
  while (children_running()) {
    if (StopClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Rules saved before their cloud folders were checked stay as they are; each
// pair that overwrites the other's copies is named once.
void warn_overlapping_rules(Database& db, const RemotePlaces& places) {
  auto pairs = stored_rule_overlaps(db, places);
  if (!pairs) return;
  for (const auto& [rule, overlap] : *pairs)
    log_warn(kTarget, "Regla '{}': {}; elige otra carpeta en la nube para una de las dos",
             rule.name, describe_overlap(overlap));
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::open() {
  auto core = start_core();
  if (!core) return fail(core.error());
  Database& startup_db = core->db1;
  run_startup_checks(startup_db);

  std::unique_ptr<Engine> engine(new Engine);
  engine->db_path_ = core->db_path;
  engine->max_workers_ = stored_number(startup_db, "max_workers", 4);
  const std::uint32_t kbps = stored_number(startup_db, "bandwidth_limit_kbps", 0);
  engine->bandwidth_ = kbps == 0 ? "" : std::to_string(kbps) + "k";
  for (SyncRule& rule : load_sync_rules(startup_db).value_or(std::vector<SyncRule>{})) {
    if (rule.enabled) engine->enabled_rules_.push_back(std::move(rule));
  }

  engine->rclone_ = rclone_context();
  engine->db1_ = make_shared_db(std::move(core->db1));
  engine->queue_ = make_task_queue(core->db_path);
  engine->events_ = std::make_shared<EventChannel>(kEventChannelSlots);
  auto state = build_app_state(core->db_path, engine->events_, engine->rclone_);
  if (!state) return fail(state.error());
  engine->state_ = *state;
  // The pool members' room, shared by the placement of new tasks, the
  // workers and the pool commands.
  engine->pool_space_ = std::make_shared<PoolSpace>(engine->rclone_, core->db_path);
  engine->state_->pool_space = engine->pool_space_;
  engine->ai_engine_ = start_ai_engine(engine->db1_);
  // Deletions run apart from the workers, with at least two slots: shared
  // among the remotes as the workers are, one remote that never answers
  // then never holds them all, whatever `max_workers` says.
  engine->orchestrator_ = std::make_shared<Orchestrator>(
      engine->queue_, engine->db1_, engine->rclone_,
      std::max(kMinDeletionSlots, worker_count(engine->max_workers_)));
  engine->orchestrator_->pool_space = engine->pool_space_;
  // A member whose breaker is open is passed over when placing.
  engine->pool_space_->set_breakers(engine->orchestrator_->breakers);
  engine->pool_space_->set_placement_hook(
      [orchestrator = std::weak_ptr<Orchestrator>(engine->orchestrator_)] {
        if (auto running = orchestrator.lock()) place_unplaced_tasks(*running);
      });
  engine->orchestrator_->auto_index = [](SharedDb& db, const std::string& rule_id,
                                         const OrchestratorEvent& event) {
    auto_index(db, rule_id, event);
  };
  // A remote that answers again gets what waited for it: the uploads whose
  // attempts ran out on a connection problem, the deletions kept for it.
  engine->stalled_ = std::make_shared<StalledTasks>(engine->queue_, stalled_task_fits);
  engine->orchestrator_->events = engine->events_;
  engine->orchestrator_->on_remote_answered =
      [stalled = engine->stalled_, orchestrator = std::weak_ptr<Orchestrator>(
                                       engine->orchestrator_)](const std::string& remote) {
        stalled->remote_answered(remote);
        if (auto running = orchestrator.lock()) retry_kept_deletions(*running, remote);
      };
  // A folder's copy makes its files known to the index, so that a removal
  // of the folder later knows what to delete.
  engine->copied_index_ = std::make_shared<CopiedFolderIndex>(engine->db1_);
  engine->monitor_ = make_network_monitor();
  // Removals a watcher still hands on while the program closes are kept
  // for the next start.
  engine->runner_ = std::make_shared<LiveRuleRunner>(
      engine->events_,
      [orchestrator = engine->orchestrator_, lookup = make_rule_lookup(engine->db1_)](
          OrchestratorEvent event) { (void)store_removals_left(*orchestrator, event, lookup); });
  engine->runtime_ = std::make_shared<Runtime>();
  return engine;
}

Engine::~Engine() {
  bool started;
  {
    std::lock_guard lock(loops_mutex_);
    started = started_;
  }
  if (started) stop();
}

void Engine::start_loop_locked(std::string name, EngineLoop loop) {
  OwnedThread thread;
  try {
    thread = OwnedThread(loop);
  } catch (const std::system_error& e) {
    log_error(kTarget, "No se pudo arrancar la tarea '{}': {}", name, e.what());
    return;
  }
  loops_.push_back(Loop{std::move(name), std::move(loop), std::move(thread)});
}

std::optional<EngineLoop> Engine::end_loop(std::string_view name, StopClock::time_point deadline) {
  std::vector<Loop> ending;
  {
    std::lock_guard lock(loops_mutex_);
    if (stopping_) return std::nullopt;
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (it->name == name) {
        ending.push_back(std::move(*it));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ending.empty()) return std::nullopt;
  for (Loop& loop : ending) loop.thread.request_stop();
  for (Loop& loop : ending)
    if (!loop.thread.join_until(deadline))
      log_warn(kTarget, "La tarea '{}' no terminó a tiempo", loop.name);
  return std::move(ending.front().work);
}

void Engine::add_loop(std::string name, EngineLoop loop) {
  std::lock_guard lock(loops_mutex_);
  if (stopping_) return;
  if (started_)
    start_loop_locked(std::move(name), std::move(loop));
  else
    registered_.emplace_back(std::move(name), std::move(loop));
}

void Engine::start() {
  std::lock_guard lock(loops_mutex_);
  if (started_ || stopping_) return;
  started_ = true;

  // rclone's configuration is asked only when there is a pair of rules to
  // judge, and never while the connection is held.
  const bool several_rules = with_db(*db1_, [](Database& db) {
    auto rules = load_sync_rules(db);
    return rules && rules->size() > 1;
  });
  const RemotePlaces places = several_rules ? read_remote_places(rclone_) : RemotePlaces{};
  with_db(*db1_, [&](Database& db) {
    ensure_default_jbod(db);
    // Rows a crash left running go back to the queue with the stored ones.
    (void)reclaim_crashed_tasks(db);
    // The runs a crash cut off wrote nothing after this start: a copy
    // written later at a remote that keeps no times is not theirs.
    if (auto ended = end_notes_left_running(db, task_timestamp_now()); !ended)
      log_warn(kTarget, "No se pudo anotar el final de los envíos cortados: {}", ended.error());
    warn_overlapping_rules(db, places);
    // What earlier versions sent, as far as their history tells, before any
    // deletion is judged against the record.
    seed_sent_record(db);
  });
  WorkerOptions options{max_workers_, bandwidth_};
  options.on_outcome = [answered = orchestrator_->on_remote_answered, index = copied_index_,
                        orchestrator =
                            std::weak_ptr<Orchestrator>(orchestrator_)](const JobOutcome& outcome) {
    // A deletion stored while this upload ran waits for its end.
    if (outcome.end != JobEnd::Retrying)
      if (auto running = orchestrator.lock())
        (void)upload_ended(*running, outcome.task.id);
    if (outcome.end != JobEnd::Completed) return;
    if (outcome.transferred && answered) answered(outcome.task.target_remote);
    const QueueTask& task = outcome.task;
    if (is_folder(task.local_path))
      index->folder_copied(task.local_path, task.rule_id, task.filter_preset);
  };
  options.breakers = orchestrator_->breakers;
  options.pool_space = pool_space_;
  options.still_fits = task_fits_rule;
  // The rules as they are now: a rule saved while the program runs counts.
  options.remotes_in_use = [db_path = db_path_]() -> std::optional<std::size_t> {
    auto db = open_plain_connection(db_path);
    if (!db) return std::nullopt;
    auto count = count_rule_remotes(*db);
    if (!count) return std::nullopt;
    return *count;
  };
  start_loop_locked("workers",
                    [queue = queue_, rclone = rclone_, options = std::move(options)](
                        std::stop_token stop) { run_queue_workers(queue, rclone, options, stop); });
  log_info(kTarget, "Workers activos ({} workers)", max_workers_);
  with_db(*db1_, [&](Database& db) { (void)requeue_stored_tasks(*queue_, db); });
  // Files no member had room for at the last run are placed again.
  (void)place_unplaced_tasks(*orchestrator_);
  // What an earlier run left undeleted goes ahead of anything new.
  (void)resume_pending_deletions(*orchestrator_);
  start_loop_locked("orchestrator", [orchestrator = orchestrator_, events = events_,
                                     db = db1_](std::stop_token stop) {
    run_orchestrator(*orchestrator, *events, make_rule_lookup(db), stop);
  });
  log_info(kTarget, "Orchestrator activo — esperando eventos");
  start_loop_locked("pool_space",
                    [space = pool_space_](std::stop_token stop) { space->run(stop); });
  start_loop_locked("kept_work",
                    [orchestrator = orchestrator_, stalled = stalled_](std::stop_token stop) {
                      run_kept_work_retries(*orchestrator, *stalled, kKeptWorkRetryPeriod, stop);
                    });
  const std::uint32_t timers = runner_->start_initial(enabled_rules_);
  log_info(kTarget, "{} reglas activas procesadas", enabled_rules_.size());
  if (timers != 0) log_info(kTarget, "{} schedulers de intervalo arrancados", timers);
  enabled_rules_.clear();
  start_loop_locked("network_monitor", [monitor = monitor_](std::stop_token stop) {
    network_monitor_task(monitor, stop);
  });
  // Configuration changes from here on also refresh the backup in the
  // linked account.
  install_config_backup_upload();

  // The account-link poller, linked or not: each cycle without a link ends
  // at its token step.
  // A companion's chat is a turn of the shared assistant on connection #1.
  RemoteAssistant assistant = [engine = ai_engine_, db = db1_](const std::string& message,
                                                               const std::string& status_line)
      -> Result<std::string> {
    auto response = run_assistant_turn(*engine, *db, message, status_line, "quilm");
    if (!response) return std::unexpected(response.error());
    return response->message;
  };
  start_loop_locked("quilm_poller", [control = RemoteControl{db1_, state_->paused, events_, ai_engine_, rclone_,
                                                             queue_, monitor_, runner_, std::move(assistant)}](
                                        std::stop_token stop) { quilm_poller_task(control, stop); });
  start_loop_locked("ai_idle_unload", [handles = idle_unload_handles(*ai_engine_)](
                                          std::stop_token stop) {
    idle_unload_task(handles, stop);
  });
  // Loops still to come register through `add_loop` (the Telegram poller);
  // those registered before `start` begin at this point.
  for (auto& [name, loop] : registered_) start_loop_locked(std::move(name), std::move(loop));
  registered_.clear();

  log_info(kTarget, "=== Veltrimak operativo ===");
}

void Engine::stop() {
  {
    std::lock_guard lock(loops_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  log_info(kTarget, "Cierre detectado — ejecutando graceful shutdown");
  const auto late = [](std::string_view name) {
    log_warn(kTarget, "La tarea '{}' no terminó a tiempo en el cierre", name);
  };

  // Every loop is told first, so none waits for another that is still
  // running: the queue closes, the event channel closes, the monitor wakes.
  for (Loop& loop : loops_) loop.thread.request_stop();
  queue_->close();
  // The watchers hand on the removals they have seen, with the orchestrator's
  // channel closed: they are stored as deletions for the next start, as are
  // those the orchestrator still had in its channel. (None waits for room in
  // the channel: the stop ends that wait too.)
  if (!runner_->shut_down(StopClock::now() + kThreadEndLimit)) late("watchers");
  // Only once no worker can take a task is the set of running rows final.
  with_db(*db1_, [](Database& db) {
    if (auto marked = mark_tasks_interrupted(db); !marked) {
      log_error(kTarget, "Error marcando tareas interrumpidas: {}", marked.error());
    }
  });
  // Deletions not started keep their rows for the next start; none may
  // take a child that is about to be refused.
  stop_taking_deletions(*orchestrator_);

  // Then the children: none starts from here on, the running ones are asked
  // to end and, past the limit, made to.
  refuse_new_children();
  end_running_children(SIGTERM);
  if (!wait_for_children(StopClock::now() + kChildEndLimit)) {
    end_running_children(SIGKILL);
    (void)wait_for_children(StopClock::now() + kThreadEndLimit);
  }

  // One late task must not cost the others their wait: past the shared
  // deadline each still gets a short grace of its own.
  const auto deadline = StopClock::now() + kThreadEndLimit;
  const auto until = [deadline] { return std::max(deadline, StopClock::now() + kLateJoinGrace); };
  for (Loop& loop : loops_) {
    if (!loop.thread.join_until(until())) late(loop.name);
  }
  loops_.clear();
  if (!orchestrator_->deletions->shut_down(until())) late("deletions");
  if (!copied_index_->shut_down(until())) late("index");
  if (const auto left = with_db(*db1_, count_pending_deletions); left > 0)
    log_info(kTarget, "Eliminaciones pendientes para el próximo arranque: {}", left);
  if (!runtime_->shut_down(until())) late("commands");
  if (!stop_background(until())) late("background");

  log_info(kTarget, "Graceful shutdown completado");
  close_event_log();
}

}  // namespace vk
