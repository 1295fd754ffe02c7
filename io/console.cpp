// Console natives: one Java string as one line on the process's own stdout or stderr.
#include "io/io.h"
#include "support/boundary.h"

void ioPrint(JNIEnv* env, jstring text, FILE* stream) {
  if (text == nullptr) {
    std::fprintf(stream, "%s\n", "null");
    std::fflush(stream);
    return;
  }
  jsize length = env->GetStringUTFLength(text);
  // The VM's modified UTF-8 bytes go out as they are; there is no zero byte inside them.
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return;  // the VM ran out of memory and has thrown
  // One formatted write for the whole line, so that stdio keeps it together with what the
  // agent has buffered on the same stream before it.
  std::fprintf(stream, "%.*s\n", static_cast<int>(length), chars);
  std::fflush(stream);
  env->ReleaseStringUTFChars(text, chars);
}

extern "C" {

JNIEXPORT void JNICALL Java_java_zev_io__1IO_out(JNIEnv* env, jclass, jstring text) {
  guarded("_IO.out", [&] { ioPrint(env, text, stdout); });
}

JNIEXPORT void JNICALL Java_java_zev_io__1IO_err(JNIEnv* env, jclass, jstring text) {
  guarded("_IO.err", [&] { ioPrint(env, text, stderr); });
}

}  // extern "C"
