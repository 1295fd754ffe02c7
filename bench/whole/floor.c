/* The floor: a JVMTI agent whose ClassFileLoadHook returns at once. By default it asks for
 * every capability libzevagent.so may hold (exception events too, which the agent holds only
 * when the run captures exceptions), so the difference between the two is the agent's own work.
 *
 * Options (comma-separated, all optional):
 *   live   leave out the early-hook capabilities: the hook sees only classes defined in the
 *          live phase, and the VM keeps class data sharing on
 *   bare   only the class-hook capabilities: no exception events, no object tags (the bare
 *          hook, the yardstick of a run that captures no exceptions)
 *   tags   with bare: object tags back on, to see what they cost by themselves
 *   count  print "floor: <n> classes" on stderr when the VM dies
 */
#include <jvmti.h>
#include <stdio.h>
#include <string.h>

static volatile long hookCalls;
static int counting;

static void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass beingRedefined,
                                        jobject loader, const char* name, jobject domain,
                                        jint length, const unsigned char* bytes,
                                        jint* newLength, unsigned char** newBytes) {
  (void)jvmti; (void)env; (void)beingRedefined; (void)loader; (void)name; (void)domain;
  (void)length; (void)bytes; (void)newLength; (void)newBytes;
  if (counting) __atomic_add_fetch(&hookCalls, 1, __ATOMIC_RELAXED);
}

static void JNICALL onVMDeath(jvmtiEnv* jvmti, JNIEnv* env) {
  (void)jvmti; (void)env;
  fprintf(stderr, "floor: %ld classes\n", __atomic_load_n(&hookCalls, __ATOMIC_RELAXED));
}

static int hasOption(const char* options, const char* word) {
  size_t n = strlen(word);
  const char* p = options;
  while (p && *p) {
    const char* end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(p, word, n) == 0) return 1;
    p = end ? end + 1 : NULL;
  }
  return 0;
}

static int check(jvmtiError err, const char* what) {
  if (err == JVMTI_ERROR_NONE) return 0;
  fprintf(stderr, "floor: %s failed with JVMTI error %d\n", what, (int)err);
  return 1;
}

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  (void)reserved;
  jvmtiEnv* jvmti = NULL;
  if ((*vm)->GetEnv(vm, (void**)&jvmti, JVMTI_VERSION_1_2) != JNI_OK) {
    fprintf(stderr, "floor: no JVMTI 1.2 environment\n");
    return 1;
  }
  int live = hasOption(options, "live");
  counting = hasOption(options, "count");
  int bare = hasOption(options, "bare");
  int tags = hasOption(options, "tags");

  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_generate_all_class_hook_events = 1;
  caps.can_generate_early_class_hook_events = live ? 0 : 1;
  caps.can_generate_exception_events = bare ? 0 : 1;
  caps.can_tag_objects = bare && !tags ? 0 : 1;
  if (check((*jvmti)->AddCapabilities(jvmti, &caps), "AddCapabilities")) return 1;

  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.ClassFileLoadHook = onClassFileLoadHook;
  callbacks.VMDeath = onVMDeath;
  if (check((*jvmti)->SetEventCallbacks(jvmti, &callbacks, sizeof callbacks),
            "SetEventCallbacks"))
    return 1;
  if (check((*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE,
                                               JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, NULL),
            "enabling ClassFileLoadHook"))
    return 1;
  if (counting &&
      check((*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, NULL),
            "enabling VMDeath"))
    return 1;
  return 0;
}
