/*
 * Prepares the environment the web engine reads at start-up: the sandbox step runs in every mode,
 * while the quieting steps below it apply only without ZVR_VERBOSE, and each step leaves alone a
 * setting the user already made.
 */
#include "web_engine_env.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QtGlobal>

#include <cstdio>

#include "os/process_identity.h"

namespace zvr::desktop {

void prepare_web_engine_environment() {
  if (os::runs_as_administrator() && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fprintf(stderr, "zvr_desktop: running as root: the page runs without the web engine's sandbox\n");
  }
  if (qEnvironmentVariableIsSet("ZVR_VERBOSE")) return;
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // When no flags were set, trimmed() drops the leading space, so the value is just
  // "--log-level=3".
  if (!flags.contains("--log-level")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --log-level=3").trimmed());
  // Set in code: the environment's rules are read once, before this runs.
  if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES")) {
    QLoggingCategory::setFilterRules(QStringLiteral("js.debug=false\njs.info=false\njs.warning=false\n"
                                                    "qt.webenginecontext.debug=false\nqt.webenginecontext.info=false"));
  }
}

}  // namespace zvr::desktop
