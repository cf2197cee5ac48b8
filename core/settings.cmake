# Built-in settings that a build can override (-D on the cmake command line or in the cache).

# The default TURN relay, used only when the page sends no ICE servers of its own. The credential
# is compiled into the ICE server list only; it is never logged. Tests and CI replace every
# built-in ICE server at run time with the environment variable ZVR_ICE_SERVERS_OVERRIDE.
set(ZVR_DEFAULT_TURN_URL "turn:openrelay.metered.ca:80" CACHE STRING "Default TURN relay URL")
set(ZVR_DEFAULT_TURN_USERNAME "quillbarnetsmoke" CACHE STRING "Default TURN relay user name")
set(ZVR_DEFAULT_TURN_CREDENTIAL "quillbarnetsmoke" CACHE STRING "Default TURN relay credential")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/connection/ice_servers.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS
    "ZVR_DEFAULT_TURN_URL=\"${ZVR_DEFAULT_TURN_URL}\""
    "ZVR_DEFAULT_TURN_USERNAME=\"${ZVR_DEFAULT_TURN_USERNAME}\""
    "ZVR_DEFAULT_TURN_CREDENTIAL=\"${ZVR_DEFAULT_TURN_CREDENTIAL}\"")
