// Waits to be stopped, as a server does. "stuck": its shutdown hook never ends.
public class Sleeper {
    public static void main(String[] args) throws Exception {
        boolean stuck = args.length > 0 && args[0].equals("stuck");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            System.out.println("hook started");
            System.out.flush();
            if (stuck) {
                while (true) {
                    try {
                        Thread.sleep(60000);
                    } catch (InterruptedException e) {
                        // keeps waiting
                    }
                }
            }
        }));
        System.out.println("ready " + ProcessHandle.current().pid());
        System.out.flush();
        while (true) Thread.sleep(60000);
    }
}
