#include "shell/internal/powershell_fallback.hpp"

#include <filesystem>
#include <system_error>

#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "shell/internal/bounded_capture.hpp"
#include "shell/internal/powershell_discovery.hpp"
#include "shell/internal/powershell_protocol.hpp"

namespace vf::shell {
namespace {

bool directory_metadata_readable(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir, ec);
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return "Command timed out after " + std::to_string(timeout.count()) + "ms";
}

}  // namespace

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string build_fallback_script(std::string_view command, const std::optional<std::string>& cwd,
                                  std::string_view token, const EnvEntries& env) {
  std::string s;
  s += "$OutputEncoding = New-Object System.Text.UTF8Encoding $false\n";
  s += "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n";
  s += "[Console]::Out.WriteLine(" + powershell_quote(start_line(token)) + ")\n";
  s += "$__veldraExit = 0\n";
  s += "$__veldraCommandSucceeded = $true\n";
  s += "$__veldraNativeExit = $null\n";
  s += "$ProgressPreference = 'SilentlyContinue'\n";
  s += "$__veldraOutputLimit = " + std::to_string(kFallbackOutputLimit) + "\n";
  s += "$__veldraTruncation = " + powershell_quote(kPowerShellTruncationNote) + "\n";
  s += "$__veldraContentLimit = [Math]::Max(0, $__veldraOutputLimit - $__veldraTruncation.Length)\n";
  s += R"PS(function __VeldraFallbackAppendText {
  param([System.Text.StringBuilder]$Builder, [string]$Text, [ref]$Truncated)
  if ($Truncated.Value -or [string]::IsNullOrEmpty($Text)) { return }
  $room = $script:__veldraContentLimit - $Builder.Length
  if ($room -le 0) { $Truncated.Value = $true; return }
  if ($Text.Length -gt $room) {
    [void]$Builder.Append($Text.Substring(0, $room))
    $Truncated.Value = $true
    return
  }
  [void]$Builder.Append($Text)
}
function __VeldraFallbackAppendItem {
  param($Item, [System.Text.StringBuilder]$Builder, [ref]$Truncated)
  if ($null -eq $Item -or $Truncated.Value) { return }
  $text = ($Item | Out-String -Width 4096).TrimEnd("`r", "`n")
  if ($text.Length -eq 0) { return }
  if ($Builder.Length -gt 0) { __VeldraFallbackAppendText $Builder "`n" $Truncated }
  __VeldraFallbackAppendText $Builder $text $Truncated
}
)PS";
  for (const auto& [name, value] : env) s += "$env:" + name + " = " + powershell_quote(value) + "\n";
  if (cwd) {
    s += "try {\n";
    s += "  Set-Location -LiteralPath " + powershell_quote(*cwd) + " -ErrorAction Stop\n";
    s += "} catch {\n";
    s += "  [Console]::Out.WriteLine(($_ | Out-String -Width 4096).TrimEnd(\"`r\", \"`n\"))\n";
    s += "  $__veldraExit = 1\n";
    s += "}\n";
  }
  s += "if ($__veldraExit -eq 0) {\n";
  s += "  $global:LASTEXITCODE = $null\n";
  s += "  $__veldraBuilder = New-Object System.Text.StringBuilder\n";
  s += "  $__veldraTruncated = $false\n";
  s += "  try {\n";
  s += "    & {\n";
  s += command;
  s += "\n$script:__veldraCommandSucceeded = $?\n";
  s += "$script:__veldraNativeExit = $global:LASTEXITCODE\n";
  s += "    } *>&1 | ForEach-Object { __VeldraFallbackAppendItem $_ $__veldraBuilder ([ref]$__veldraTruncated) }\n";
  s += "  } catch {\n";
  s += "    $__veldraCommandSucceeded = $false\n";
  s += "    __VeldraFallbackAppendItem $_ $__veldraBuilder ([ref]$__veldraTruncated)\n";
  s += "  }\n";
  s += "  if ($__veldraTruncated) { [void]$__veldraBuilder.Append($__veldraTruncation) }\n";
  s += "  $__veldraText = $__veldraBuilder.ToString()\n";
  s += "  if ($__veldraText.Length -gt 0) { [Console]::Out.WriteLine($__veldraText) }\n";
  s += "  if ($__veldraCommandSucceeded) { $__veldraExit = 0 }\n";
  s +=
      "  elseif ($null -ne $__veldraNativeExit -and $__veldraNativeExit -ne 0) { $__veldraExit = $__veldraNativeExit }\n";
  s += "  else { $__veldraExit = 1 }\n";
  s += "}\n";
  s += "$__veldraLocation = Get-Location\n";
  s += "$__veldraCwd = $__veldraLocation.ProviderPath\n";
  s += "if ([string]::IsNullOrEmpty($__veldraCwd)) { $__veldraCwd = $__veldraLocation.Path }\n";
  s += "[Console]::Out.WriteLine(" + powershell_quote(std::string(kEndMarker) + std::string(token)) +
       " + '__EXIT=' + $__veldraExit + '__CWD=' + $__veldraCwd)\n";
  return s;
}

async::Task<ShellOutcome<ShellCompletion>> run_powershell_fallback(std::string command, std::optional<std::string> cwd,
                                                                   EnvEntries env, std::chrono::milliseconds timeout) {
  const auto token = new_command_token();
  const auto args = powershell_launch_args(build_fallback_script(command, cwd, token, env));
  std::vector<std::string> attempts;
  for (const auto& candidate : powershell_candidates()) {
    process::Command process(candidate);
    process.args = args;
    process.creation_flags = process::kCreateNoWindow;
    if (auto path = process::child_process_path({})) process.set_env("PATH", std::move(*path));
    if (cwd && directory_metadata_readable(*cwd)) process.current_dir(*cwd);
    process.stdin_mode = process::Stdio::Inherit;
    auto captured = co_await run_with_bounded_output(std::move(process), timeout);
    if (!captured) {
      switch (captured.error().kind) {
        case BoundedOutputErrorKind::TimedOut:
          co_return std::unexpected(ShellFailure(timed_out_text(timeout), ShellFailure::Kind::TimedOut));
        case BoundedOutputErrorKind::Spawn:
          attempts.push_back("failed to spawn Windows PowerShell " + candidate + ": " + captured.error().message);
          break;
        case BoundedOutputErrorKind::Read:
          attempts.push_back("failed to read Windows PowerShell " + candidate + " output: " + captured.error().message);
          break;
        case BoundedOutputErrorKind::Join:
          attempts.push_back("failed to join Windows PowerShell " + candidate +
                             " output reader: " + captured.error().message);
          break;
      }
      continue;
    }
    auto stdout_text = text::utf8_lossy(captured->stdout_bytes);
    if (captured->stdout_truncated) stdout_text += kPowerShellTruncationNote;
    auto stderr_text = filter_clixml_progress(text::utf8_lossy(captured->stderr_bytes));
    if (captured->stderr_truncated) {
      if (stderr_text.empty()) stderr_text = std::string(kOutputTruncated);
      else stderr_text += kPowerShellTruncationNote;
    }
    auto parsed = parse_shell_completion(stdout_text, token, false);
    if (!parsed) {
      std::string output(text::trim(stdout_text));
      if (!stderr_text.empty()) output += "\n" + stderr_text;
      co_return fail("PowerShell command did not produce a valid completion marker: " + parsed.error() +
                     "; output: " + output);
    }
    parsed->cwd = normalize_powershell_path(parsed->cwd);
    if (!stderr_text.empty()) {
      if (parsed->output == kNoOutput) parsed->output = stderr_text;
      else parsed->output += "\n" + stderr_text;
    }
    co_return std::move(*parsed);
  }
  co_return fail(powershell_startup_error(attempts));
}

}  // namespace vf::shell
