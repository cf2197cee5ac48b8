// Settings the web engine reads from the environment, made before it starts.
#pragma once

namespace zvr::desktop {

// As root the engine refuses to start with its sandbox, so the sandbox is switched off (and the
// user told once). Unless ZVR_VERBOSE is set, the engine's own start-up logging and the page's
// console stay out of the terminal (the page has its own log panel). Variables the user set win.
void prepare_web_engine_environment();

}  // namespace zvr::desktop
