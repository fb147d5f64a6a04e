// Value lists, function lists, exceptions, the expression object and its abort countdown.
#include "FormixFixture.h"

#include "formix/Node.h"
#include "formix/Parser.h"

#include <memory>
#include <type_traits>

using namespace FormixTest;

namespace
{

TEST(FormixExceptions, CodesValuesAndPositions)
{
    // Each row copies its exception into a plain Formix::Exception member, so the loop also checks
    // that the code and value survive a copy into the base type.
    struct Row {
        Formix::Exception e;
        int type;
        std::string value;
    };
    const Row rows[] = {
        {Formix::Exception(), 1, ""},
        {Formix::NotFoundException("n"), 2, "n"},
        {Formix::AlreadyExistsException("a"), 3, "a"},
        {Formix::NullPointerException("p"), 4, "p"},
        {Formix::MathException("^"), 5, "^"},
        {Formix::DivideByZeroException(), 6, ""},
        {Formix::NoValueListException(), 7, ""},
        {Formix::NoFunctionListException(), 8, ""},
        {Formix::AbortException(), 9, ""},
        {Formix::EmptyExpressionException(), 10, ""},
        {Formix::UnknownTokenException(), 11, ""},
        {Formix::InvalidArgumentCountException("sqrt"), 12, "sqrt"},
        {Formix::ConstantAssignException("PI"), 13, "PI"},
        {Formix::ConstantReferenceException("E"), 14, "E"},
        {Formix::SyntaxException(), 15, ""},
        {Formix::UnmatchedParenthesisException(), 16, ""},
    };
    // The expected codes run from 1 for the base class to 16 for UnmatchedParenthesisException, in
    // table order, and every freshly built exception starts with both positions unset.
    for (const Row& row : rows) {
        EXPECT_EQ(row.e.GetType(), row.type);
        EXPECT_EQ(row.e.GetValue(), row.value);
        EXPECT_EQ(row.e.GetStart(), kUnset);
        EXPECT_EQ(row.e.GetEnd(), kUnset);
    }
    // No class derives from another one.
    static_assert(!std::is_base_of_v<Formix::MathException, Formix::DivideByZeroException>);
    // Copies are whole.
    Formix::MathException math("sqrt");
    // Positions are set on the derived object before it is copied into a base-class value, so the
    // checks below show that the code, value, start and end all survive that copy.
    math.SetStart(3);
    math.SetEnd(7);
    const Formix::Exception copy = math;
    EXPECT_EQ(copy.GetType(), 5);
    EXPECT_EQ(copy.GetValue(), "sqrt");
    EXPECT_EQ(copy.GetStart(), 3u);
    EXPECT_EQ(copy.GetEnd(), 7u);
}

// The default list holds exactly PI and E. Lookups match case, so "pi" is absent, and an unknown
// name is simply not constant rather than an error.
TEST(FormixValueList, DefaultValuesAndLookups)
{
    Formix::ValueList list;
    list.AddDefaultValues();
    ASSERT_EQ(list.Count(), 2u);
    ASSERT_NE(list.GetAddress("PI"), nullptr);
    EXPECT_EQ(*list.GetAddress("PI"), 3.141592653589793);
    EXPECT_EQ(*list.GetAddress("E"), 2.718281828459045);
    EXPECT_EQ(list.GetAddress("pi"), nullptr);
    EXPECT_TRUE(list.IsConstant("E"));
    EXPECT_FALSE(list.IsConstant("absent"));

    // A duplicate name throws AlreadyExistsException with the name as its value. The count, the
    // constant flag and the stored value of the existing item stay unchanged.
    try {
        list.Add("E", 1, false);
        FAIL() << "no exception";
    } catch (const Formix::AlreadyExistsException& e) {
        EXPECT_EQ(e.GetType(), 3);
        EXPECT_EQ(e.GetValue(), "E");
    }
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_TRUE(list.IsConstant("E"));
    EXPECT_EQ(*list.GetAddress("E"), 2.718281828459045);

    // A second AddDefaultValues stops at "E".
    EXPECT_THROW(list.AddDefaultValues(), Formix::AlreadyExistsException);
    // The refused second call adds nothing, so the count is still 2.
    EXPECT_EQ(list.Count(), 2u);
}

// An address from GetAddress stays the same while 1000 more items are added. Reset writes each
// item's value back to the value it was added with, so the write through the saved pointer (99) is
// undone to 1.5, and "v7" returns to 7.
TEST(FormixValueList, AddressesStayValidAndResetRestoresDefaults)
{
    Formix::ValueList list;
    list.Add("first", 1.5, false);
    double* first = list.GetAddress("first");
    for (int i = 0; i < 1000; ++i)
        list.Add("v" + std::to_string(i), i, false);
    EXPECT_EQ(list.GetAddress("first"), first);
    *first = 99;
    *list.GetAddress("v7") = -1;
    list.Reset();
    EXPECT_EQ(*first, 1.5);
    EXPECT_EQ(*list.GetAddress("v7"), 7);

    // Clear drops the names as well, so "first" can be added again, this time as a constant.
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_NO_THROW(list.Add("first", 2, true));
    EXPECT_TRUE(list.IsConstant("first"));
}

// AddAddress binds the item to caller-owned storage. It writes the initial value 3.25 into it at
// once, GetAddress returns the caller's pointer, and Reset rewrites that storage.
TEST(FormixValueList, HostBoundItems)
{
    Formix::ValueList list;
    double host = 42;
    list.AddAddress("h", &host, 3.25, false);
    EXPECT_EQ(host, 3.25);
    EXPECT_EQ(list.GetAddress("h"), &host);
    host = -8;
    list.Reset();
    EXPECT_EQ(host, 3.25);

    try {
        list.AddAddress("n", nullptr, 0, false);
        FAIL() << "no exception";
    } catch (const Formix::NullPointerException& e) {
        EXPECT_EQ(e.GetValue(), "ValueList::AddAddress");
    }
    // The name test comes first.
    try {
        // A taken name with a null pointer reports AlreadyExists rather than NullPointer, so the
        // name check runs before the pointer check.
        list.AddAddress("h", nullptr, 0, false);
        FAIL() << "no exception";
    } catch (const Formix::AlreadyExistsException& e) {
        EXPECT_EQ(e.GetValue(), "h");
    }
    try {
        // The item constructor checks the pointer itself and names itself in the exception value.
        Formix::ValueListItem item("x", nullptr, 1, false);
        FAIL() << "no exception";
    } catch (const Formix::NullPointerException& e) {
        EXPECT_EQ(e.GetValue(), "ValueListItem::ValueListItem");
    }
}

// Item copies the name and value out through pointers, and either pointer may be null to skip that
// part.
TEST(FormixValueList, ItemCopiesAndChecksItsIndex)
{
    Formix::ValueList list;
    list.Add("a", 1, false);
    list.Add("b", 2, false);
    std::string name;
    double value = 0;
    list.Item(1, &name, &value);
    EXPECT_EQ(name, "b");
    EXPECT_EQ(value, 2);
    list.Item(0, nullptr, &value);
    EXPECT_EQ(value, 1);
    list.Item(0, &name, nullptr);
    EXPECT_EQ(name, "a");
    // Out of range: an exception, not a read past the list.
    for (std::size_t bad : {std::size_t{2}, std::size_t{1000}, kUnset}) {
        try {
            list.Item(bad, &name, &value);
            FAIL() << bad;
        } catch (const Formix::NotFoundException& e) {
            EXPECT_EQ(e.GetValue(), "ValueList::Item");
        }
    }
}

// Registers, under any given name, a node that evaluates to 7. Later tests use it to shadow a
// built-in.
class NamedFactory : public Formix::FunctionFactory
{
  public:
    explicit NamedFactory(std::string n) : name(std::move(n)) {}
    std::string GetName() const override { return name; }

  protected:
    // A host function whose node declares no argument counts; it returns 7.
    class Node : public Formix::FunctionNode
    {
      public:
        using FunctionNode::FunctionNode;

      protected:
        double DoEvaluate() override { return 7; }
    };
    std::unique_ptr<Formix::FunctionNode> DoCreate(Formix::Expression* e) override
    {
        return std::make_unique<Node>(e);
    }

  private:
    std::string name;
};

// Create returns null for an unregistered name and is case-sensitive, so "F" misses. It throws
// when given a null expression.
TEST(FormixFunctionList, AddCreateAndDuplicates)
{
    Formix::FunctionList list;
    Formix::Expression expression;
    EXPECT_EQ(list.Create("f", &expression), nullptr);

    list.Add(std::make_unique<NamedFactory>("f"));
    auto node = list.Create("f", &expression);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetName(), "f");
    EXPECT_EQ(list.Create("F", &expression), nullptr);

    try {
        list.Create("f", nullptr);
        FAIL() << "no exception";
    } catch (const Formix::NullPointerException& e) {
        EXPECT_EQ(e.GetValue(), "FunctionList::Create");
    }

    // Add takes the unique_ptr by rvalue. When the name is refused, ownership stays with the
    // caller, as the check after the catch shows.
    std::unique_ptr<Formix::FunctionFactory> second = std::make_unique<NamedFactory>("f");
    try {
        list.Add(std::move(second));
        FAIL() << "no exception";
    } catch (const Formix::AlreadyExistsException& e) {
        EXPECT_EQ(e.GetValue(), "f");
    }
    EXPECT_NE(second, nullptr) << "a refused factory stays with the caller";
    EXPECT_EQ(list.Count(), 1u);

    try {
        list.Add(nullptr);
        FAIL() << "no exception";
    } catch (const Formix::NullPointerException& e) {
        EXPECT_EQ(e.GetValue(), "FunctionList::Add");
    }
}

// One host factory plus 42 defaults gives 43. A second AddDefaultFunctions does not throw on the
// duplicates and adds 42 more, giving 85. Lookup finds the earliest registration, so "sqrt"
// evaluates to 7 while "abs" stays built-in.
TEST(FormixFunctionList, EarlierRegistrationWinsAndDefaultsDouble)
{
    Formix::FunctionList list;
    list.Add(std::make_unique<NamedFactory>("sqrt"));
    list.AddDefaultFunctions();
    EXPECT_EQ(list.Count(), 43u);
    list.AddDefaultFunctions();
    EXPECT_EQ(list.Count(), 85u);

    Formix::ValueList values;
    Formix::Expression expression;
    expression.SetFunctionList(&list);
    expression.SetValueList(&values);
    expression.Parse("sqrt()");
    EXPECT_EQ(expression.Evaluate(), 7);
    expression.Parse("abs(-3)");
    EXPECT_EQ(expression.Evaluate(), 3);
    // The host node declared no counts: any argument is refused.
    for (const char* text : {"sqrt(1)", "sqrt(&x)"}) {
        try {
            expression.Parse(text);
            FAIL() << text;
        } catch (const Formix::InvalidArgumentCountException& e) {
            EXPECT_EQ(e.GetValue(), "sqrt");
            // The start is the index of '(' (4) and the end is the index of ')', for example 6 in
            // "sqrt(1)".
            EXPECT_EQ(e.GetStart(), 4u);
            EXPECT_EQ(e.GetEnd(), std::string(text).size() - 1);
        }
    }
}

// Both constructors refuse a null expression and name themselves in the exception value.
TEST(FormixNode, NullExpressionsAreRefused)
{
    try {
        Formix::ValueNode node(nullptr);
        FAIL() << "no exception";
    } catch (const Formix::NullPointerException& e) {
        EXPECT_EQ(e.GetValue(), "Node::Node");
    }
    try {
        Formix::Parser parser(nullptr);
        FAIL() << "no exception";
    } catch (const Formix::NullPointerException& e) {
        EXPECT_EQ(e.GetValue(), "Parser::Parser");
    }
}

using FormixExpression = Evaluator;

// Evaluate without a tree reports code 10. A failed Parse discards the tree that was there before,
// and so does Clear.
TEST_F(FormixExpression, EmptyAndFailedParsesLeaveNoTree)
{
    Formix::Expression fresh;
    try {
        fresh.Evaluate();
        FAIL() << "no exception";
    } catch (const Formix::Exception& e) {
        EXPECT_EQ(e.GetType(), 10);
    }

    expression.Parse("1+1");
    EXPECT_EQ(expression.Evaluate(), 2);
    EXPECT_THROW(expression.Parse("1+"), Formix::SyntaxException);
    EXPECT_THROW(expression.Evaluate(), Formix::EmptyExpressionException);

    expression.Parse("2");
    expression.Clear();
    EXPECT_THROW(expression.Evaluate(), Formix::EmptyExpressionException);
}

TEST_F(FormixExpression, NamesAddedBeforeAFailureStay)
{
    EXPECT_THROW(eval("fresh + )"), Formix::UnmatchedParenthesisException);
    // The unmatched parenthesis is found before any name is looked up, so "fresh" is not added.
    // The NotFound case below fails later, after "fresh" was already added with 0.
    EXPECT_EQ(values.GetAddress("fresh"), nullptr) << "the scan fails before any node parses";
    EXPECT_THROW(eval("fresh + nofunc(1)"), Formix::NotFoundException);
    ASSERT_NE(values.GetAddress("fresh"), nullptr);
    EXPECT_EQ(var("fresh"), 0);
}

// A failure in the middle of a sequence keeps the assignments already done and keeps the tree.
// After z is set to 4, the same tree evaluates fully: b becomes 0.25 and the result is the last
// statement, 3.
TEST_F(FormixExpression, FailedEvaluationKeepsTreeAndStoredValues)
{
    expression.Parse("a=5; b=1/z; c=3");
    EXPECT_THROW(expression.Evaluate(), Formix::DivideByZeroException);
    EXPECT_EQ(var("a"), 5);
    EXPECT_EQ(values.GetAddress("b") != nullptr, true);
    EXPECT_EQ(var("b"), 0);
    set("z", 4);
    EXPECT_EQ(expression.Evaluate(), 3);
    EXPECT_EQ(var("b"), 0.25);
}

TEST_F(FormixExpression, HostPatternWritesResultThroughRes)
{
    // As the codec does it: parse "res=" + modifier for every value, read "res".
    Formix::ValueList list;
    Formix::FunctionList fns;
    fns.AddDefaultFunctions();
    Formix::Expression e;
    e.SetFunctionList(&fns);
    // "res" and "raw" are added, and their addresses taken, before the list is attached. Each loop
    // pass re-parses the assignment and reads the result through the saved pointer. For example,
    // input 400 gives 0.
    list.Add("res", 0, false);
    list.AddDefaultValues();
    double* res = list.GetAddress("res");
    list.Add("raw", 0, false);
    double* raw = list.GetAddress("raw");
    e.SetValueList(&list);
    e.Parse("raw*0.1-40");
    for (double input : {0.0, 400.0, 1234.0}) {
        *raw = input;
        e.Parse("res=raw*0.1-40");
        e.Evaluate();
        EXPECT_DOUBLE_EQ(*res, input * 0.1 - 40);
    }
}

// Counts how often the abort hook is consulted and returns the stop flag as its answer.
class CountingExpression : public Formix::Expression
{
  public:
    int consulted = 0;
    bool stop = false;

  protected:
    bool DoTestAbort() override
    {
        ++consulted;
        return stop;
    }
};

// "a+b" costs three node evaluations per call, so 66666 calls make 199998 with no consultation,
// and the 66667th call consults once. With stop set, the same spacing repeats: 66666 further calls
// pass, and the next one throws code 9.
TEST(FormixAbort, CountdownConsultsHookEvery200000NodeEvaluations)
{
    Formix::ValueList values;
    CountingExpression e;
    e.SetValueList(&values);
    e.Parse("a+b"); // three nodes
    for (int i = 0; i < 66666; ++i)
        e.Evaluate();
    EXPECT_EQ(e.consulted, 0);
    e.Parse("a+b"); // parsing does not touch the countdown
    e.Evaluate();
    EXPECT_EQ(e.consulted, 1) << "consulted by the last node evaluation of the 66667th Evaluate";
    e.stop = true;
    for (int i = 0; i < 66666; ++i)
        e.Evaluate();
    EXPECT_EQ(e.consulted, 1);
    try {
        e.Evaluate();
        FAIL() << "no abort";
    } catch (const Formix::Exception& ex) {
        EXPECT_EQ(ex.GetType(), 9);
    }
    // The tree survives the abort.
    e.stop = false;
    // a and b were added on use with value 0, so the surviving tree gives 0.
    EXPECT_EQ(e.Evaluate(), 0);
}

// Every operator of a run counts as the node it would be in the tree nested to the left.
TEST(FormixAbort, RunsCountOneNodeEvaluationPerOperator)
{
    // Each count is leaves plus operators. For example, "a+b-c*d" evaluates a, b, +, c, d, * and
    // -, which is 7. "-(a*b*c)" has three leaves, two products and the negation, which is 6.
    const struct {
        const char* text;
        int nodes;
    } rows[] = {{"a", 1}, {"a+b", 3}, {"a+b-c", 5}, {"a+b-c*d", 7}, {"2^3^2", 5}, {"-(a*b*c)", 6}};
    for (const auto& row : rows) {
        Formix::ValueList values;
        CountingExpression e;
        e.SetValueList(&values);
        e.SetTestAbortCount(0); // consult on every node evaluation
        e.Parse(row.text);
        e.Evaluate();
        EXPECT_EQ(e.consulted, row.nodes) << row.text;
    }
}

TEST(FormixAbort, CountSettingAndForcedTest)
{
    struct Row {
        std::size_t count;
        int evaluationsBeforeAbort; // single-node tree
    };
    // A count of 0 consults on every node; 5 lowers the countdown to 5; 300000 leaves the
    // countdown at 200000 and changes only the reload value.
    for (const Row& row : {Row{0, 0}, Row{5, 5}, Row{300000, 200000}}) {
        Formix::ValueList values;
        CountingExpression e;
        e.SetValueList(&values);
        e.stop = true;
        e.SetTestAbortCount(row.count);
        e.Parse("x");
        int done = 0;
        try {
            for (;; ++done)
                e.Evaluate();
        } catch (const Formix::AbortException&) {
        }
        EXPECT_EQ(done, row.evaluationsBeforeAbort) << row.count;
        // After the reload the next abort comes `count` evaluations later.
        e.stop = false;
        const int before = e.consulted;
        // The 400000 cap bounds the loop, and a count of 0 runs no iterations at all.
        for (std::size_t i = 0; i < row.count && i < 400000; ++i)
            e.Evaluate();
        EXPECT_EQ(e.consulted, before) << row.count;
    }

    CountingExpression e;
    // TestAbort(true) consults the hook at once, whatever the countdown, and throws AbortException
    // when the hook answers true.
    e.TestAbort(true);
    EXPECT_EQ(e.consulted, 1);
    e.stop = true;
    EXPECT_THROW(e.TestAbort(true), Formix::AbortException);
}

} // namespace
