// A package-private class with a private field, for the -public option.
class Hidden {
    private int hidden;
    int get() { return hidden; }
}
