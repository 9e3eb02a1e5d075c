import java.nio.file.Path;

/** The demo application: proves it was started from its installed folder with its arguments. */
public final class HelloJorv {
  public static void main(String[] args) {
    System.out.println("Hello from the Jorv demo application, running on Java "
        + System.getProperty("java.version") + " from " + Path.of("").toAbsolutePath());
    System.out.println("Arguments: " + String.join(" | ", args));
  }
}
