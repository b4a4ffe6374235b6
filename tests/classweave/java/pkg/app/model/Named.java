// An interface matched by the list: read, but neither part of the model nor rewritten.
package app.model;

public interface Named {
    String name();
}
