// The record of one entry of the managed services list. Every service, in whichever area it lives,
// writes its row through this one record, so the list and each service's own status command answer
// in the same declared shape.
#pragma once

#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace vf::records {

// `Removed` and `NotInstalled` are separate answers with separate JSON texts, so code that tests
// for a missing service has to consider both.
enum class ManagedServiceInstallState { NotInstalled, Installed, Removed, Error };
// These texts are the JSON form. Renaming an enumerator leaves the JSON alone, while changing a
// text changes what readers of the list receive.
VF_JSON_ENUM(ManagedServiceInstallState, {ManagedServiceInstallState::NotInstalled, "not_installed"},
             {ManagedServiceInstallState::Installed, "installed"}, {ManagedServiceInstallState::Removed, "removed"},
             {ManagedServiceInstallState::Error, "error"});
// There is no value for a service that is still starting or stopping; a writer has to choose one
// of these three.
enum class ManagedServiceRuntimeState { Stopped, Running, Error };
VF_JSON_ENUM(ManagedServiceRuntimeState, {ManagedServiceRuntimeState::Stopped, "stopped"},
             {ManagedServiceRuntimeState::Running, "running"}, {ManagedServiceRuntimeState::Error, "error"});
// The state that is wanted, as against the one observed in `ManagedServiceRuntimeState`. It has no
// error value, since a failure is an outcome and not a goal.
enum class ManagedServiceDesiredState { Running, Stopped };
VF_JSON_ENUM(ManagedServiceDesiredState, {ManagedServiceDesiredState::Running, "running"},
             {ManagedServiceDesiredState::Stopped, "stopped"});
// `Unknown` keeps a service without a health result apart from one that is `Unhealthy`.
enum class ManagedServiceHealthState { Unknown, Healthy, Unhealthy };
VF_JSON_ENUM(ManagedServiceHealthState, {ManagedServiceHealthState::Unknown, "unknown"},
             {ManagedServiceHealthState::Healthy, "healthy"}, {ManagedServiceHealthState::Unhealthy, "unhealthy"});
enum class ManagedServiceRuntimeMode { Host, Container, External };
VF_JSON_ENUM(ManagedServiceRuntimeMode, {ManagedServiceRuntimeMode::Host, "host"},
             {ManagedServiceRuntimeMode::Container, "container"}, {ManagedServiceRuntimeMode::External, "external"});
// `SpecificContainers` does not say which containers are meant; the record has no field of its own
// for them.
enum class ManagedServiceConsumerScope { Host, Containers, Both, SpecificContainers };
VF_JSON_ENUM(ManagedServiceConsumerScope, {ManagedServiceConsumerScope::Host, "host"},
             {ManagedServiceConsumerScope::Containers, "containers"}, {ManagedServiceConsumerScope::Both, "both"},
             {ManagedServiceConsumerScope::SpecificContainers, "specific_containers"});

// Every flag starts as true, so a service that lacks an operation must clear its flag explicitly,
// or its row will claim support for it.
struct ManagedServiceCapabilities {
  bool start = true;
  bool stop = true;
  bool restart = true;
  bool remove = true;
  bool update = true;
  bool health_check = true;
  bool configure = true;
};
VF_JSON_RECORD(ManagedServiceCapabilities, VF_FIELD(start), VF_FIELD(stop), VF_FIELD(restart), VF_FIELD(remove),
               VF_FIELD(update), VF_FIELD(health_check), VF_FIELD(configure));

// A default-built record describes a service that is not installed, stopped, not wanted running
// and of unknown health. A writer therefore has to set each state that differs.
struct ManagedServiceRecord {
  std::string id;
  std::string kind;
  std::string name;
  // Can be absent, unlike the URL and path members below, which are plain strings and stay empty
  // when not set.
  std::optional<std::string> provider_type;
  // The four states are independent members and nothing here keeps them consistent. For example,
  // `desired_state` Running with `runtime_state` Stopped is a valid row for a service that should
  // be up but is not.
  ManagedServiceInstallState install_state = ManagedServiceInstallState::NotInstalled;
  ManagedServiceRuntimeState runtime_state = ManagedServiceRuntimeState::Stopped;
  ManagedServiceDesiredState desired_state = ManagedServiceDesiredState::Stopped;
  ManagedServiceHealthState health_state = ManagedServiceHealthState::Unknown;
  bool autostart = false;
  bool managed = true;
  ManagedServiceRuntimeMode runtime_mode = ManagedServiceRuntimeMode::Host;
  ManagedServiceConsumerScope consumer_scope = ManagedServiceConsumerScope::Both;
  std::string base_url;
  std::string health_url;
  std::string process_name;
  std::string install_path;
  std::string data_path;
  std::optional<std::string> version;
  ManagedServiceCapabilities capabilities;
  // Starts as an empty object, so a service without settings still gives an object here.
  json::Json config = json::Json::object();    // keys written in ascending byte order
  json::Json metadata = json::Json::object();  // keys written in ascending byte order
  // Not tied to the `Error` values above: setting a state to `Error` does not fill this text, and
  // clearing the state does not remove it.
  std::optional<std::string> last_error;
};
// A new member must be added to this list as well as to the struct, or it will not be part of the
// JSON.
VF_JSON_RECORD(ManagedServiceRecord, VF_FIELD(id), VF_FIELD(kind), VF_FIELD(name), VF_OPTIONAL(provider_type),
               VF_FIELD(install_state), VF_FIELD(runtime_state), VF_FIELD(desired_state), VF_FIELD(health_state),
               VF_FIELD(autostart), VF_FIELD(managed), VF_FIELD(runtime_mode), VF_FIELD(consumer_scope),
               VF_FIELD(base_url), VF_FIELD(health_url), VF_FIELD(process_name), VF_FIELD(install_path),
               VF_FIELD(data_path), VF_OPTIONAL(version), VF_FIELD(capabilities), VF_FIELD(config), VF_FIELD(metadata),
               VF_OPTIONAL(last_error));

}  // namespace vf::records
