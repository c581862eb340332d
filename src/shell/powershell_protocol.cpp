#include "shell/internal/powershell_protocol.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/process/host_command.hpp"

namespace vf::shell {

// Runs commands dot-sourced in the script scope, so what one command defines is there for the
// next. Every request line gets exactly one reply line; the reply's id is read back from a
// read-only variable, so a command cannot change whom its reply answers.
const std::string_view kWorkerPrelude = R"PS(
$OutputEncoding = New-Object System.Text.UTF8Encoding $false
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ErrorActionPreference = 'Continue'
$ProgressPreference = 'SilentlyContinue'
Set-Variable -Name __VELDRA_ORLIX_PROTOCOL_RESPONSE_PREFIX -Scope Script -Option ReadOnly -Value '__VELDRA_PS_RESPONSE__'
Set-Variable -Name __VELDRA_ORLIX_PROTOCOL_OUTPUT_LIMIT -Scope Script -Option ReadOnly -Value 131072
Set-Variable -Name __VELDRA_ORLIX_PROTOCOL_TRUNCATION -Scope Script -Option ReadOnly -Value "`n`n[output truncated]"
Set-Variable -Name __VELDRA_ORLIX_PROTOCOL_CONTENT_LIMIT -Scope Script -Option ReadOnly -Value ([Math]::Max(0, $__VELDRA_ORLIX_PROTOCOL_OUTPUT_LIMIT - $__VELDRA_ORLIX_PROTOCOL_TRUNCATION.Length))
function Invoke-VeldraOrlixProtocolAppendText {
  param([System.Text.StringBuilder]$Builder, [string]$Text, [ref]$Truncated)
  if ($Truncated.Value -or [string]::IsNullOrEmpty($Text)) { return }
  $room = $script:__VELDRA_ORLIX_PROTOCOL_CONTENT_LIMIT - $Builder.Length
  if ($room -le 0) { $Truncated.Value = $true; return }
  if ($Text.Length -gt $room) {
    [void]$Builder.Append($Text.Substring(0, $room))
    $Truncated.Value = $true
    return
  }
  [void]$Builder.Append($Text)
}
function Invoke-VeldraOrlixProtocolAppendItem {
  param($Item, [System.Text.StringBuilder]$Builder, [ref]$Truncated)
  if ($Truncated.Value -or $null -eq $Item) { return }
  $text = ($Item | Out-String -Width 4096).TrimEnd("`r", "`n")
  if ($text.Length -eq 0) { return }
  if ($Builder.Length -gt 0) { Invoke-VeldraOrlixProtocolAppendText $Builder "`n" $Truncated }
  Invoke-VeldraOrlixProtocolAppendText $Builder $text $Truncated
}
function Get-VeldraOrlixProtocolOutput {
  param([System.Text.StringBuilder]$Builder, [bool]$Truncated)
  if ($Truncated) { [void]$Builder.Append($script:__VELDRA_ORLIX_PROTOCOL_TRUNCATION) }
  return $Builder.ToString()
}
function Write-VeldraOrlixProtocolResponse {
  param([string]$Id, [bool]$Success, [int]$ExitCode, [string]$Output)
  $location = Get-Location
  $cwd = $location.ProviderPath
  if ([string]::IsNullOrEmpty($cwd)) { $cwd = $location.Path }
  $response = [pscustomobject][ordered]@{ id = $Id; success = $Success; exit_code = $ExitCode; output = $Output; cwd = $cwd }
  $line = $script:__VELDRA_ORLIX_PROTOCOL_RESPONSE_PREFIX + ($response | ConvertTo-Json -Compress -Depth 12)
  [Console]::Out.WriteLine($line)
  [Console]::Out.Flush()
}
foreach ($__veldraOrlixProtocolName in @('Invoke-VeldraOrlixProtocolAppendText', 'Invoke-VeldraOrlixProtocolAppendItem', 'Get-VeldraOrlixProtocolOutput', 'Write-VeldraOrlixProtocolResponse')) {
  (Get-Item -LiteralPath ('function:' + $__veldraOrlixProtocolName)).Options = 'ReadOnly'
}
while ($true) {
  $__veldraOrlixProtocolLine = [Console]::In.ReadLine()
  if ($null -eq $__veldraOrlixProtocolLine) { break }
  $__veldraOrlixProtocolToken = [guid]::NewGuid().ToString('N')
  $__veldraOrlixProtocolIdName = '__veldraOrlixProtocolResponseId_' + $__veldraOrlixProtocolToken
  $__veldraOrlixProtocolOkName = '__veldraOrlixProtocolSucceeded_' + $__veldraOrlixProtocolToken
  $__veldraOrlixProtocolExitName = '__veldraOrlixProtocolNativeExit_' + $__veldraOrlixProtocolToken
  $__veldraOrlixProtocolBuilder = New-Object System.Text.StringBuilder
  $__veldraOrlixProtocolTruncated = $false
  $__veldraOrlixProtocolExitCode = 1
  try {
    $__veldraOrlixProtocolRequest = $null
    try {
      $__veldraOrlixProtocolRequest = ConvertFrom-Json -InputObject $__veldraOrlixProtocolLine -ErrorAction Stop
    } catch {
      Set-Variable -Name $__veldraOrlixProtocolIdName -Scope Script -Option ReadOnly -Value ''
      throw
    }
    Set-Variable -Name $__veldraOrlixProtocolIdName -Scope Script -Option ReadOnly -Value ([string]$__veldraOrlixProtocolRequest.id)
    if ($null -ne $__veldraOrlixProtocolRequest.env) {
      foreach ($__veldraOrlixProtocolEntry in $__veldraOrlixProtocolRequest.env.PSObject.Properties) {
        [Environment]::SetEnvironmentVariable($__veldraOrlixProtocolEntry.Name, [string]$__veldraOrlixProtocolEntry.Value)
      }
    }
    $__veldraOrlixProtocolCwd = [string]$__veldraOrlixProtocolRequest.cwd
    if (-not [string]::IsNullOrWhiteSpace($__veldraOrlixProtocolCwd)) {
      Set-Location -LiteralPath $__veldraOrlixProtocolCwd -ErrorAction Stop
    }
    $global:LASTEXITCODE = $null
    Set-Variable -Name $__veldraOrlixProtocolOkName -Scope Script -Value $true
    Set-Variable -Name $__veldraOrlixProtocolExitName -Scope Script -Value $null
    $__veldraOrlixProtocolText = [string]$__veldraOrlixProtocolRequest.command + "`n`$script:" + $__veldraOrlixProtocolOkName + ' = $?' + "`n`$script:" + $__veldraOrlixProtocolExitName + ' = $global:LASTEXITCODE'
    $__veldraOrlixProtocolBlock = [scriptblock]::Create($__veldraOrlixProtocolText)
    . $__veldraOrlixProtocolBlock *>&1 | ForEach-Object { Invoke-VeldraOrlixProtocolAppendItem $_ $__veldraOrlixProtocolBuilder ([ref]$__veldraOrlixProtocolTruncated) }
    $__veldraOrlixProtocolOk = Get-Variable -Name $__veldraOrlixProtocolOkName -Scope Script -ValueOnly
    $__veldraOrlixProtocolNative = Get-Variable -Name $__veldraOrlixProtocolExitName -Scope Script -ValueOnly
    if ($__veldraOrlixProtocolOk) { $__veldraOrlixProtocolExitCode = 0 }
    elseif ($null -ne $__veldraOrlixProtocolNative -and $__veldraOrlixProtocolNative -ne 0) { $__veldraOrlixProtocolExitCode = [int]$__veldraOrlixProtocolNative }
    else { $__veldraOrlixProtocolExitCode = 1 }
  } catch {
    $__veldraOrlixProtocolExitCode = 1
    $__veldraOrlixProtocolBuilder = New-Object System.Text.StringBuilder
    $__veldraOrlixProtocolTruncated = $false
    Invoke-VeldraOrlixProtocolAppendItem $_ $__veldraOrlixProtocolBuilder ([ref]$__veldraOrlixProtocolTruncated)
  }
  try {
    $__veldraOrlixProtocolId = [string](Get-Variable -Name $__veldraOrlixProtocolIdName -Scope Script -ValueOnly -ErrorAction SilentlyContinue)
    $__veldraOrlixProtocolOutput = Get-VeldraOrlixProtocolOutput $__veldraOrlixProtocolBuilder $__veldraOrlixProtocolTruncated
    Write-VeldraOrlixProtocolResponse $__veldraOrlixProtocolId ($__veldraOrlixProtocolExitCode -eq 0) $__veldraOrlixProtocolExitCode $__veldraOrlixProtocolOutput
  } finally {
    Remove-Variable -Name $__veldraOrlixProtocolIdName, $__veldraOrlixProtocolOkName, $__veldraOrlixProtocolExitName -Scope Script -Force -ErrorAction SilentlyContinue
  }
}
)PS";

std::vector<std::string> powershell_launch_args(std::string_view script) {
  return {"-NoLogo", "-NoProfile",      "-ExecutionPolicy",
          "Bypass",  "-EncodedCommand", process::encode_powershell_command(script)};
}

std::map<std::string, std::string> worker_env_map(const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) out[name] = value;
  return out;
}

Result<std::string> encode_worker_request(const WorkerRequest& request) {
  nlohmann::ordered_json j;
  j["id"] = request.id;
  j["command"] = request.command;
  j["cwd"] = request.cwd ? nlohmann::ordered_json(*request.cwd) : nlohmann::ordered_json(nullptr);
  auto env = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.env) env[name] = value;
  j["env"] = std::move(env);
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<WorkerResponse> decode_worker_response(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("invalid type: expected a JSON object");
  const auto member = [&j](const char* key) -> Result<const nlohmann::json*> {
    const auto it = j.find(key);
    if (it == j.end()) return fail(std::string("missing field `") + key + "`");
    return &*it;
  };
  const auto wrong = [](const char* key, const char* expected) {
    return fail(std::string("invalid type for field `") + key + "`: expected " + expected);
  };
  WorkerResponse out;
  VF_TRY(auto id, member("id"));
  if (!id->is_string()) return wrong("id", "a string");
  out.id = id->get<std::string>();
  VF_TRY(auto success, member("success"));
  if (!success->is_boolean()) return wrong("success", "a boolean");
  out.success = success->get<bool>();
  VF_TRY(auto code, member("exit_code"));
  if (code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return fail("invalid value for field `exit_code`: out of range for i32");
    out.exit_code = static_cast<std::int32_t>(v);
  } else if (code->is_number_integer()) {
    const auto v = code->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return fail("invalid value for field `exit_code`: out of range for i32");
    out.exit_code = static_cast<std::int32_t>(v);
  } else {
    return wrong("exit_code", "an i32");
  }
  VF_TRY(auto output, member("output"));
  if (!output->is_string()) return wrong("output", "a string");
  out.output = output->get<std::string>();
  VF_TRY(auto cwd, member("cwd"));
  if (!cwd->is_string()) return wrong("cwd", "a string");
  out.cwd = cwd->get<std::string>();
  return out;
}

}  // namespace vf::shell
