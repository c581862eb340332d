# Writes the chat's approval texts, kept once in frontend/src/contract/approval-texts.json, as a
# C++ header for src/channels. Run as: cmake -DIN=<json> -DOUT=<header> -P approval_texts.cmake
file(READ "${IN}" json)
set(out "// Generated from frontend/src/contract/approval-texts.json by cmake/approval_texts.cmake; do not edit.\n")
foreach(pair needsApproval:kNeedsApproval replyBare:kReplyBare replyCoded:kReplyCoded mentionBare:kMentionBare
             mentionCoded:kMentionCoded approveAllLine.outbox:kApproveAllLineOutbox
             approveAllLine.agents:kApproveAllLineAgents mentionApproveAllLine.outbox:kMentionApproveAllLineOutbox
             mentionApproveAllLine.agents:kMentionApproveAllLineAgents)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 name)
  string(REPLACE "." ";" path "${key}")
  string(JSON value GET "${json}" ${path})
  if(value STREQUAL "" OR value MATCHES "[\"\\\n]")
    message(FATAL_ERROR "approval-texts.json: ${key} is empty or holds a quote, a backslash or a line break")
  endif()
  string(APPEND out "inline constexpr std::string_view ${name} = \"${value}\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
