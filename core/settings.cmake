# Built-in settings that a build can override (-D on the cmake command line or in the cache).

# The default TURN relay, used only when the page sends no ICE servers of its own: a list of its
# URLs (UDP, TCP 80, TCP 443 and TLS 443, so that a network that blocks UDP still has a relay
# path). The page's built-in list takes the same setting. The credential is compiled into the ICE
# server lists only; it is never logged. Tests and CI replace every built-in ICE server at run
# time with the environment variable ZVR_ICE_SERVERS_OVERRIDE.
set(ZVR_DEFAULT_TURN_URLS
  "turn:openrelay.metered.ca:80;turn:openrelay.metered.ca:80?transport=tcp;turn:openrelay.metered.ca:443?transport=tcp;turns:openrelay.metered.ca:443?transport=tcp"
  CACHE STRING "Default TURN relay URLs (a list)")
# The same list as one text, comma-separated (a command line or a define cannot carry ";").
string(JOIN "," _zvr_turn_urls ${ZVR_DEFAULT_TURN_URLS})
set(ZVR_DEFAULT_TURN_URLS_TEXT "${_zvr_turn_urls}" CACHE INTERNAL "")
set(ZVR_DEFAULT_TURN_USERNAME "quillbarnetsmoke" CACHE STRING "Default TURN relay user name")
set(ZVR_DEFAULT_TURN_CREDENTIAL "quillbarnetsmoke" CACHE STRING "Default TURN relay credential")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/connection/ice_servers.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS
    "ZVR_DEFAULT_TURN_URLS=\"${ZVR_DEFAULT_TURN_URLS_TEXT}\""
    "ZVR_DEFAULT_TURN_USERNAME=\"${ZVR_DEFAULT_TURN_USERNAME}\""
    "ZVR_DEFAULT_TURN_CREDENTIAL=\"${ZVR_DEFAULT_TURN_CREDENTIAL}\"")
